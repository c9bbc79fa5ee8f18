/*
 * Drives a Petrel-family download over the shared Shearwater protocol. foreach identifies the
 * device, reads the logbook base address, then gathers the manifest's dive and deleted records,
 * newest first, up to the fingerprinted dive. It then downloads each dive compressed from its
 * base-relative address and hands it to the callback, with bytes 12 to 15 as the fingerprint.
 * Progress runs in units of 10000, one per manifest page and one per dive, and the total is fixed
 * once the manifest is read. The Teric's clock is set in UTC and other models' in local time;
 * close sends one request without reading an answer.
 */
#include "backends/shearwater/shearwater_petrel.h"

#include <libquivelmarine/buffer.h>

#include "core/array.h"
#include "core/context-private.h"
#include "core/device-private.h"
#include "backends/shearwater/shearwater_common.h"

#include <cstring>
#include <memory>

namespace {

// 48 records of 32 bytes fill one 0x600-byte page; a page holding fewer counted records ends the
// manifest.
constexpr unsigned int RECORDS_PER_PAGE = SHEARWATER_PETREL_MANIFEST_SIZE / SHEARWATER_PETREL_RECORD_SIZE;

// Manifest record fields.
constexpr unsigned int RECORD_FINGERPRINT = 4; // 4 bytes
// Added to the logbook base in foreach; the unsigned sum wraps modulo 2^32.
constexpr unsigned int RECORD_ADDRESS = 20;    // 32 bits, relative to the log base

// Bytes 12 to 15 of a dive image are its fingerprint.
constexpr unsigned int FINGERPRINT_OFFSET = 12;
constexpr unsigned int FINGERPRINT_SIZE = 4;

// A dive is asked for with the largest size; the device ends the
// compressed transfer when the dive is complete.
constexpr unsigned int DIVE_SIZE = 0xFFFFFF;

// Exact sizes for rdbi without actual; the firmware read accepts up to 12 bytes instead.
constexpr unsigned int SERIAL_SIZE = 8;
constexpr unsigned int FIRMWARE_SIZE = 12;
constexpr unsigned int LOGBOOK_SIZE = 9;

qv_status_t shearwater_petrel_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata);
qv_status_t shearwater_petrel_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime);
qv_status_t shearwater_petrel_device_close(qv_device_t *abstract);

// The shared record size lets shearwater() cast any device opened through this table. read, write
// and dump are absent, so foreach is the only way to get data.
const qv_device_vtable_t shearwater_petrel_device_vtable = {
    sizeof(shearwater_common_device_t),
    QV_FAMILY_SHEARWATER_PETREL,
    shearwater_common_set_fingerprint, // set_fingerprint
    nullptr,                           // read
    nullptr,                           // write
    nullptr,                           // dump
    shearwater_petrel_device_foreach,  // foreach
    shearwater_petrel_device_timesync, // timesync
    shearwater_petrel_device_close,    // close
};

// Valid only for devices allocated through shearwater_petrel_device_vtable.
shearwater_common_device_t *shearwater(qv_device_t *abstract)
{
    return static_cast<shearwater_common_device_t *>(abstract);
}

} // namespace

qv_status_t shearwater_petrel_device_open(qv_device_t **out, qv_context_t *context, qv_iostream_t *stream,
                                          unsigned int model)
{
    // Rejected before anything is allocated.
    if (out == nullptr)
        return QV_STATUS_INVALIDARGS;
    return shearwater_common_device_open(out, context, stream, &shearwater_petrel_device_vtable, model);
}

namespace {

// Reads the device's identification and reports it.
qv_status_t shearwater_petrel_identify(shearwater_common_device_t *device)
{
    qv_context_t *context = device->context;

    unsigned char serial[SERIAL_SIZE] = {};
    // Without actual, exactly eight bytes must arrive: the eight hex digits of the serial.
    qv_status_t status = shearwater_common_rdbi(device, SHEARWATER_ID_SERIAL, serial, sizeof(serial), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the serial number.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Serial", serial, sizeof(serial));

    unsigned char bytes[4] = {};
    // Eight hex digits pack into four bytes: "1A2B3C4D" becomes 1A 2B 3C 4D, which reads
    // big-endian below as serial 0x1A2B3C4D. A non-zero result means a digit did not convert.
    if (qv_array_hex2bin(serial, sizeof(serial), bytes, sizeof(bytes)) != 0) {
        QV_ERROR(context, "Failed to convert the serial number.");
        return QV_STATUS_DATAFORMAT;
    }

    unsigned char firmware[FIRMWARE_SIZE] = {};
    size_t nfirmware = 0;
    // With actual, a shorter firmware string is accepted and nfirmware holds its length.
    status = shearwater_common_rdbi(device, SHEARWATER_ID_FIRMWARE, firmware, sizeof(firmware), &nfirmware);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the firmware version.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Firmware", firmware, nfirmware);

    unsigned char model = 0;
    status = shearwater_common_rdbi(device, SHEARWATER_ID_MODEL, &model, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the model number.");
        return status;
    }
    QV_HEXDUMP(context, QV_LOGLEVEL_DEBUG, "Model", &model, 1);

    qv_event_devinfo_t devinfo = {};
    devinfo.model = model;
    // The leading letter is skipped and the digits after it are converted; a string of under two
    // bytes has no digits and reports firmware 0.
    devinfo.firmware = nfirmware >= 2 ? qv_array_str2num(firmware + 1, nfirmware - 1) : 0;
    devinfo.serial = qv_array_uint32_be(bytes);
    qv_device_event(device, QV_EVENT_DEVINFO, &devinfo);
    return QV_STATUS_SUCCESS;
}

// Reads the manifest pages, newest dive first, into records: every dive and
// deleted record newer than the fingerprinted dive. pages and count are the
// P and M of the progress arithmetic.
qv_status_t shearwater_petrel_read_manifest(shearwater_common_device_t *device, qv_buffer_t *page,
                                            qv_buffer_t *records, unsigned int *pages, unsigned int *count)
{
    unsigned int npages = 0;
    unsigned int nrecords = 0;
    for (;;) {
        // The maximum stays one page (48 records plus the page's own unit) ahead of what was
        // counted. The first pass reports 0 of 490000; after one full page nrecords is 49, so the
        // second pass reports 10000 of 980000. The download advances current by up to 10000.
        qv_event_progress_t progress = {npages * 10000, (nrecords + RECORDS_PER_PAGE + 1) * 10000};
        qv_status_t status = shearwater_common_download(device, page, SHEARWATER_PETREL_MANIFEST_ADDRESS,
                                                        SHEARWATER_PETREL_MANIFEST_SIZE, false, &progress);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(device->context, "Failed to download the manifest.");
            return status;
        }

        const unsigned char *data = qv_buffer_get_data(page);
        const size_t size = qv_buffer_get_size(page);
        QV_HEXDUMP(device->context, QV_LOGLEVEL_DEBUG, "Manifest", data, size);

        // An empty download ends the manifest but still counts as one page and one unit.
        if (size == 0) {
            ++npages;
            ++nrecords;
            break;
        }

        unsigned int counted = 0;
        size_t offset = 0;
        // Only whole 32-byte records are examined; a trailing partial record is ignored.
        while (offset + SHEARWATER_PETREL_RECORD_SIZE <= size) {
            const unsigned char *record = data + offset;
            const unsigned int type = qv_array_uint16_be(record);
            if (type == SHEARWATER_PETREL_RECORD_DIVE) {
                // Dives come newest first, so the walk stops at the fingerprinted dive and leaves
                // it out. With fingerprint 0, every dive record is kept.
                if (device->fingerprint != 0 &&
                    qv_array_uint32_be(record + RECORD_FINGERPRINT) == device->fingerprint)
                    break;
            } else if (type != SHEARWATER_PETREL_RECORD_DELETED) {
                // Any type other than dive or deleted ends the used part of the page.
                break;
            }
            ++counted;
            offset += SHEARWATER_PETREL_RECORD_SIZE;
        }

        ++npages;
        // Each page adds its own unit plus one per counted record, dive or deleted, so count minus
        // pages is the number of records gathered.
        nrecords += 1 + counted;

        // Only the counted prefix of the page, offset bytes long, is kept; the next download
        // replaces the page buffer's contents.
        if (!qv_buffer_append(records, data, offset)) {
            QV_ERROR(device->context, "Insufficient buffer space available.");
            return QV_STATUS_NOMEMORY;
        }

        // A full page may continue on the next one; stopping before the 48th record ends the
        // manifest.
        if (counted != RECORDS_PER_PAGE)
            break;
    }

    *pages = npages;
    *count = nrecords;
    return QV_STATUS_SUCCESS;
}

qv_status_t shearwater_petrel_device_foreach(qv_device_t *abstract, qv_dive_callback_t callback, void *userdata)
{
    shearwater_common_device_t *device = shearwater(abstract);
    qv_context_t *context = abstract->context;

    // Reported before the total is known, with the largest 32-bit maximum.
    qv_event_progress_t progress = {0, 0xFFFFFFFF};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    qv_status_t status = shearwater_petrel_identify(device);
    if (status != QV_STATUS_SUCCESS)
        return status;

    unsigned char logbook[LOGBOOK_SIZE] = {};
    status = shearwater_common_rdbi(device, SHEARWATER_ID_LOGBOOK, logbook, sizeof(logbook), nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(context, "Failed to read the logbook type.");
        return status;
    }

    // Bytes 1 to 4 of the 9-byte logbook item; any value not listed stops the download before the
    // manifest is read.
    unsigned int base = qv_array_uint32_be(logbook + 1);
    switch (base) {
    case SHEARWATER_PETREL_BASE_NEW:
        break;
    case 0x90000000:
    case SHEARWATER_PETREL_BASE_OLD:
    case 0xDD000000:
        base = SHEARWATER_PETREL_BASE_OLD;
        break;
    default:
        QV_ERROR(context, "Unknown logbook format %08x", base);
        return QV_STATUS_DATAFORMAT;
    }

    // Both start at one page's capacity; records grows by append as pages are gathered.
    qv_buffer_ptr page(qv_buffer_new(SHEARWATER_PETREL_MANIFEST_SIZE));
    qv_buffer_ptr records(qv_buffer_new(SHEARWATER_PETREL_MANIFEST_SIZE));
    if (page == nullptr || records == nullptr) {
        QV_ERROR(context, "Insufficient buffer space available.");
        return QV_STATUS_NOMEMORY;
    }

    unsigned int pages = 0;
    unsigned int count = 0;
    status = shearwater_petrel_read_manifest(device, page.get(), records.get(), &pages, &count);
    if (status != QV_STATUS_SUCCESS)
        return status;

    // Fixes the total. For example, one full page and then an empty one give pages 2 and count 50,
    // which reports 20000 of 500000.
    progress = {pages * 10000, count * 10000};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);

    // The page buffer now receives the dives.
    qv_buffer_t *dive = page.get();
    // Manifest pages count as done, so each dive download starts at done * 10000.
    unsigned int done = pages;
    const unsigned char *list = qv_buffer_get_data(records.get());
    const size_t size = qv_buffer_get_size(records.get());
    for (size_t offset = 0; offset + SHEARWATER_PETREL_RECORD_SIZE <= size; offset += SHEARWATER_PETREL_RECORD_SIZE) {
        const unsigned char *record = list + offset;
        // Deleted records stay in the list, where they count toward the total, but are not
        // downloaded.
        if (qv_array_uint16_be(record) != SHEARWATER_PETREL_RECORD_DIVE)
            continue;

        progress = {done * 10000, count * 10000};
        const unsigned int address = base + qv_array_uint32_be(record + RECORD_ADDRESS);
        // The largest size with compression: the device ends the stream when the dive is complete,
        // and the buffer holds only that dive.
        status = shearwater_common_download(device, dive, address, DIVE_SIZE, true, &progress);
        if (status != QV_STATUS_SUCCESS) {
            QV_ERROR(context, "Failed to download the dive.");
            return status;
        }
        ++done;

        const unsigned char *data = qv_buffer_get_data(dive);
        const size_t length = qv_buffer_get_size(dive);
        // The fingerprint is cut from the dive: a shorter image holds none.
        if (length < FINGERPRINT_OFFSET + FINGERPRINT_SIZE) {
            QV_ERROR(context, "Unexpected data size.");
            return QV_STATUS_DATAFORMAT;
        }
        // A zero return from the callback stops the walk without error; the final progress event
        // is still sent.
        if (!callback(data, static_cast<unsigned int>(length), data + FINGERPRINT_OFFSET, FINGERPRINT_SIZE,
                      userdata))
            break;
    }

    progress = {done * 10000, count * 10000};
    qv_device_event(abstract, QV_EVENT_PROGRESS, &progress);
    return QV_STATUS_SUCCESS;
}

qv_status_t shearwater_petrel_device_timesync(qv_device_t *abstract, const qv_datetime_t *datetime)
{
    shearwater_common_device_t *device = shearwater(abstract);

    unsigned char model = 0;
    // The model the device reports, not the one given to open, chooses the clock form.
    qv_status_t status = shearwater_common_rdbi(device, SHEARWATER_ID_MODEL, &model, 1, nullptr);
    if (status != QV_STATUS_SUCCESS) {
        QV_ERROR(abstract->context, "Failed to read the model number.");
        return status;
    }

    // The Teric's clock runs in UTC with a time zone; other models take local time.
    if (model == SHEARWATER_MODEL_TERIC)
        return shearwater_common_timesync_utc(device, datetime);
    return shearwater_common_timesync_local(device, datetime);
}

qv_status_t shearwater_petrel_device_close(qv_device_t *abstract)
{
    const unsigned char request[4] = {0x2E, 0x90, 0x20, 0x00};
    // A capacity of 0 makes transfer only send, so close reads no answer; the stream is not owned
    // and stays open.
    return shearwater_common_transfer(shearwater(abstract), request, sizeof(request), nullptr, 0, nullptr);
}

} // namespace
