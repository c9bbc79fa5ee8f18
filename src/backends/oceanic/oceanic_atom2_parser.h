// The dive-record decoder of the Oceanic Atom 2 family and of the Pelagic
// i330R family (Apeks DSX, Aqualung i330R and i330R Console). A record is
// the logbook entry followed by the profile, as the Oceanic download
// delivers it: a head (logbook entry and profile header page), fixed-size
// sample records and a footer page with the dive summary.
#ifndef QV_OCEANIC_ATOM2_PARSER_H
#define QV_OCEANIC_ATOM2_PARSER_H

#include <libquivelmarine/context.h>
#include <libquivelmarine/parser.h>

#include <cstddef>

// Creates a parser for one record of the given model (the descriptor's
// model number, which decides the record layout); the record is copied.
// QV_STATUS_INVALIDARGS without out, QV_STATUS_NOMEMORY when the allocation
// fails. Records that cannot be decoded answer QV_STATUS_DATAFORMAT on use.
qv_status_t oceanic_atom2_parser_create(qv_parser_t **out, qv_context_t *context, const unsigned char *data,
                                        size_t size, unsigned int model);

// The device stores two-digit years in some formats: a year before 2010 is
// moved to the latest year with the same last digit that is not after the
// current one (once the current year is 2010 or later).
unsigned int oceanic_atom2_parser_decade(unsigned int year, unsigned int current);

#endif
