// Windows: the POSIX socket header's names come from Winsock.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
