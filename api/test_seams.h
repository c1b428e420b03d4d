// Every layer's test seams in one include, for tests. Each layer declares its own
// beside their definitions; like them, none is built into the shared library.
#pragma once
#include "core/seams.h"
#include "log/seams.h"
#include "platform/seams.h"
#include "transport/seams.h"
