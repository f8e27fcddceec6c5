/*
 * Linux only: the program's side of a decoding process already running as
 * pid and sending on fd.  isolation_start() ends with it; a test can hand
 * it a stand-in process.
 */
#pragma once

#include "isolation.hpp"

#include <sys/types.h>

Decoding *isolation_adopt(int fd, pid_t pid);
