// NVIDIA's names and descriptions of the driver statuses the simulator can return.
#pragma once

namespace qsim {

// False (and both texts null) for a code the driver does not know.
bool driver_status_text(int code, const char** name, const char** description);

}  // namespace qsim
