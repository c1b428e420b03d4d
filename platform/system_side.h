// Inside the platform layer: the system actions that each side (posix/, windows/)
// supplies for the seams in common/, which tests replace.
#pragma once
#include <ctime>

namespace kanvel::platform::native {

void SystemSleep(int ms);
// 0 on success, else the system's error number.
int SystemSetHostClock(const std::tm& local);

}  // namespace kanvel::platform::native
