#pragma once
// The program-wide debug switch (DebugMode) lives with the process facts;
// this header is kept for the units that include it by this name.
#include "foundation/process.h"
