// Internals of the socket stream on Windows, shared with its tests: the
// Winsock start-up with a replaceable WSAStartup.
#ifndef QV_PLATFORM_SOCKET_WIN32_H
#define QV_PLATFORM_SOCKET_WIN32_H

#include "io/socket.h"

// Stands for WSAStartup: returns 0 or the start-up error, fills data.
using qv_winsock_startup_t = int (*)(WORD version, WSADATA *data);

// qv_socket_init through the given start-up call. A start-up error is
// logged and gives QV_STATUS_UNSUPPORTED; a library that started with a
// version other than 2.2 logs "Incorrect winsock version.", is stopped
// again and gives QV_STATUS_UNSUPPORTED.
qv_status_t qv_socket_init(qv_context_t *context, qv_winsock_startup_t startup);

#endif
