// Every layer's test seams in one include, for tests. Each layer declares its own
// beside their definitions.
#pragma once
#include "core/seams.h"
#include "log/seams.h"
#include "platform/seams.h"
#include "transport/seams.h"
