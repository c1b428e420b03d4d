// Inside the platform layer: the system actions that each side (linux/, windows/)
// supplies for the seams in common/, which tests replace.
#pragma once
#include <ctime>

namespace kanvel::platform::native {

void SystemSleep(int ms);
// 0 on success, else the system's error number.
int SystemSetHostClock(const std::tm& local);
// A lock name both sides can turn into a file or mutex name: not empty, and only
// letters, digits, '_' and '-' (no separator that would name another place).
bool IsSafeLockName(const char* name);

}  // namespace kanvel::platform::native
