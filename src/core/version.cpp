/*
 * Reports the library's version. qv_version fills the numeric parts and returns a fixed text built
 * at compile time from the version macros and the revision from revision.h. qv_version_check tells
 * whether code built for a given version can use this library.
 */
#include <libquivelmarine/version.h>

#include "revision.h"

// Two levels make the argument macro expand first; with one level the # operator would turn the
// macro's name into text instead of its value.
#define QV_STRINGIFY_(x) #x
#define QV_STRINGIFY(x) QV_STRINGIFY_(x)

extern "C" {

const char *qv_version(qv_version_t *version)
{
    // The three numbers are joined by dots and followed by -devel and the revision in parentheses.
    // The array is static, so the returned pointer stays valid for the program's lifetime.
    static const char text[] = QV_STRINGIFY(QV_VERSION_MAJOR) "." QV_STRINGIFY(
        QV_VERSION_MINOR) "." QV_STRINGIFY(QV_VERSION_MICRO) "-devel (" QV_VERSION_REVISION ")";

    // version may be null when only the text is wanted.
    if (version) {
        version->major = QV_VERSION_MAJOR;
        version->minor = QV_VERSION_MINOR;
        version->micro = QV_VERSION_MICRO;
    }
    return text;
}

int qv_version_check(unsigned int major, unsigned int minor, unsigned int micro)
{
    // Compatible with every earlier minor release of major version 0, and
    // with exactly this release.
    if (major != QV_VERSION_MAJOR)
        return 0;
    if (minor < QV_VERSION_MINOR)
        return 1;
    // Within this minor release the micro number must match exactly, and a newer minor release
    // than this library's gives 0.
    return minor == QV_VERSION_MINOR && micro == QV_VERSION_MICRO;
}

} // extern "C"
