// What the Seac Action, Screen and Tablet device and their dive decoder
// share: the 64-byte record every piece of dive data is made of, its check,
// the model numbers and the offsets of a dive's two header records.
#ifndef QV_SEAC_SCREEN_COMMON_H
#define QV_SEAC_SCREEN_COMMON_H

#include <libquivelmarine/context.h>

#include <cstddef>
#include <iterator>

// Model numbers (hardware information, 32-bit little-endian at 4).
inline constexpr unsigned int SEAC_SCREEN_ACTION = 0x01;
inline constexpr unsigned int SEAC_SCREEN_SCREEN = 0x02;
inline constexpr unsigned int SEAC_SCREEN_TABLET = 0x10;

// The record: dive number (32-bit little-endian) at 0, type at 61, CRC
// (16-bit big-endian, CCITT with initial value 0xFFFF) over bytes 0 to 61 at
// 62, so that the CRC over the whole record is 0.
inline constexpr unsigned int SEAC_SCREEN_RECORD_SIZE = 64;
inline constexpr unsigned int SEAC_SCREEN_RECORD_TYPE = 61;
inline constexpr unsigned int SEAC_SCREEN_RECORD_CRC = 62;

// Record types: a dive is its first and second header record, then its
// sample records.
inline constexpr unsigned char SEAC_SCREEN_TYPE_HEADER1 = 0xCF;
inline constexpr unsigned char SEAC_SCREEN_TYPE_HEADER2 = 0xC0;
inline constexpr unsigned char SEAC_SCREEN_TYPE_SAMPLE = 0xAA;

// Both header records.
inline constexpr unsigned int SEAC_SCREEN_HEADER_SIZE = 2 * SEAC_SCREEN_RECORD_SIZE;

// Offsets from a dive's start (little-endian).
inline constexpr unsigned int SEAC_SCREEN_OFFSET_NUMBER = 0;
inline constexpr unsigned int SEAC_SCREEN_OFFSET_TIMEZONE = 10;
inline constexpr unsigned int SEAC_SCREEN_OFFSET_TIME = 11;  // hour, minute, second (UTC)
inline constexpr unsigned int SEAC_SCREEN_OFFSET_DATE = 14;  // day, month, year - 2000
inline constexpr unsigned int SEAC_SCREEN_OFFSET_DIVEMODE = 38;
inline constexpr unsigned int SEAC_SCREEN_OFFSET_NSAMPLES = 68; // 32 bits
inline constexpr unsigned int SEAC_SCREEN_OFFSET_MAXDEPTH = 98; // centimetres
inline constexpr unsigned int SEAC_SCREEN_OFFSET_DIVETIME = 100; // 32 bits, seconds
inline constexpr unsigned int SEAC_SCREEN_OFFSET_TEMP_MAX = 104; // hundredths of a degree
inline constexpr unsigned int SEAC_SCREEN_OFFSET_TEMP_MIN = 106;
inline constexpr unsigned int SEAC_SCREEN_OFFSET_AVGDEPTH = 114; // centimetres

// Offsets within a sample record.
inline constexpr unsigned int SEAC_SCREEN_SAMPLE_TIME = 4;        // 32 bits, seconds since the start
inline constexpr unsigned int SEAC_SCREEN_SAMPLE_DEPTH = 8;       // centimetres
inline constexpr unsigned int SEAC_SCREEN_SAMPLE_TEMPERATURE = 10; // hundredths of a degree
inline constexpr unsigned int SEAC_SCREEN_SAMPLE_OXYGEN = 12;     // percent
inline constexpr unsigned int SEAC_SCREEN_SAMPLE_STOPDEPTH = 14;  // centimetres, 0: no stop
inline constexpr unsigned int SEAC_SCREEN_SAMPLE_STOPTIME = 16;
inline constexpr unsigned int SEAC_SCREEN_SAMPLE_NDL = 18;
inline constexpr unsigned int SEAC_SCREEN_SAMPLE_PRESSURE = 20;   // bar, 0: none
inline constexpr unsigned int SEAC_SCREEN_SAMPLE_CNS = 22;        // percent
inline constexpr unsigned int SEAC_SCREEN_SAMPLE_GF_HIGH = 59;
inline constexpr unsigned int SEAC_SCREEN_SAMPLE_GF_LOW = 60;

// Time zones by the header's index: offsets from UTC in minutes.
inline constexpr int SEAC_SCREEN_TIMEZONES[] = {
    -720, -660, -600, -570, -540, -480, -420, -360, -300, -270, -240, -210, -180, -120,
    -60,  0,    60,   120,  180,  210,  240,  270,  300,  330,  345,  360,  390,  420,
    480,  525,  540,  570,  585,  600,  630,  660,  690,  720,  765,  780,  825,  840,
};
static_assert(std::size(SEAC_SCREEN_TIMEZONES) == 42);

// The CRC of the records and of the command packets.
unsigned short seac_screen_crc(const unsigned char *data, size_t size);

// True when record is one whole record of the type that belongs to dive
// number; otherwise logs at ERROR why not ("Unexpected record size (%u).",
// "Unexpected record checksum (%04x).", "Unexpected record type (%02x
// %02x).", "Unexpected record id (%u %u).") and returns false.
bool seac_screen_record_isvalid(qv_context_t *context, const unsigned char *record, size_t size,
                                unsigned char type, unsigned int number);

#endif
