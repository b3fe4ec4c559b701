// How a kernel thread ends when it runs wild: an access that no page can be lent for
// (outside device memory, or at an address that is not canonical) cannot be let finish, so
// the fault handler (core/device_memory.cpp) throws this through the kernel's frames (the
// twins are built with -fnon-call-exceptions), and the block runner ends the thread there.
// The access is reported with the work's other memcheck faults when the work finishes.
#pragma once

namespace qsim {

struct WildAccessEnd {};

}  // namespace qsim
