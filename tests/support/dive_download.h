// What a device's dive callback delivered during a download, and the
// callback that records it.
#ifndef QV_TEST_SUPPORT_DIVE_DOWNLOAD_H
#define QV_TEST_SUPPORT_DIVE_DOWNLOAD_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvtest {

struct Download {
    std::vector<std::vector<uint8_t>> dives;
    std::vector<std::vector<uint8_t>> fingerprints;
    size_t stop_after = SIZE_MAX; // the callback returns 0 after this many dives
};

// A qv_dive_callback_t; userdata is the Download to fill.
inline int collect(const unsigned char *data, unsigned int size, const unsigned char *fingerprint,
                   unsigned int fsize, void *userdata)
{
    auto *download = static_cast<Download *>(userdata);
    download->dives.emplace_back(data, data + size);
    download->fingerprints.emplace_back(fingerprint, fingerprint + fsize);
    return download->dives.size() < download->stop_after ? 1 : 0;
}

} // namespace qvtest

#endif
