/*
 * libquivelmarine: configuration of the Pelagic i330R family (family
 * QV_FAMILY_PELAGIC_I330R: Apeks DSX, Aqualung i330R and i330R Console).
 *
 * After the Bluetooth access has been granted, these devices expect a
 * 9-byte authentication code before they hand out their memory: one code
 * for the Apeks DSX (model 0x4741) and another for every other model of
 * the family. The library knows no such code: the application supplies
 * them with pelagic_i330r_set_authcode before it opens the device. Without
 * a configured code the exchange carries nine zero bytes; a device that
 * refuses it fails the open with QV_STATUS_NOACCESS and the error names the
 * missing setting.
 *
 * The codes are kept for the whole process (every context) and apply to
 * every device of the family opened afterwards. The setter may be called
 * from any thread; a device being opened at the same time sees the old or
 * the new code, never a mix.
 */
#ifndef QV_PELAGIC_I330R_PUBLIC_H
#define QV_PELAGIC_I330R_PUBLIC_H

#include <libquivelmarine/common.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The size of one authentication code. */
#define PELAGIC_I330R_AUTHCODE_SIZE 9

/* Which models a code is for. */
#define PELAGIC_I330R_AUTHCODE_DSX    0u /* the Apeks DSX (model 0x4741) */
#define PELAGIC_I330R_AUTHCODE_OTHERS 1u /* every other model of the family */

/*
 * Sets (size PELAGIC_I330R_AUTHCODE_SIZE, data holding the code) or clears
 * (size 0, data may be NULL) the authentication code of one model group.
 * QV_STATUS_INVALIDARGS for an unknown group, any other size, or a missing
 * data with size 9. The bytes are copied.
 */
QV_EXPORT qv_status_t pelagic_i330r_set_authcode(unsigned int group, const unsigned char data[], unsigned int size);

#ifdef __cplusplus
}
#endif

#endif
