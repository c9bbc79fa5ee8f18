// Decoder of the dives of the Mares Icon HD family: the memory format of the
// Icon HD class (a length word, fixed-size samples and a header at the end)
// and the object format of the Genius class (a header object followed by a
// profile of tagged, checksummed records).
#ifndef QV_MARES_ICONHD_PARSER_H
#define QV_MARES_ICONHD_PARSER_H

#include <libquivelmarine/common.h>
#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Profile record tags (four ASCII letters read big-endian).
inline constexpr unsigned int MARES_GENIUS_DSTR = 0x44535452;
inline constexpr unsigned int MARES_GENIUS_DEND = 0x44454E44;
inline constexpr unsigned int MARES_GENIUS_DPRS = 0x44505253;
inline constexpr unsigned int MARES_GENIUS_SDPT = 0x53445054;
inline constexpr unsigned int MARES_GENIUS_AIRS = 0x41495253;
inline constexpr unsigned int MARES_GENIUS_TISS = 0x54495353;

// The size of a record with the tag, or 0 for an unknown tag.
unsigned int mares_genius_record_size(unsigned int tag);

// Creates a parser for one dive of the given model (the model number the
// device identified). QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY.
qv_status_t mares_iconhd_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                       size_t size, unsigned int model);

#endif
