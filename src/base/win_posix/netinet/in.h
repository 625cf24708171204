// Windows: the POSIX socket header's names come from Winsock.
#pragma once
#include <sys/socket.h>
