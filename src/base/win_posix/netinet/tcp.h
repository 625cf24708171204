// Windows: Winsock declares these names.
#pragma once
#include <sys/socket.h>
