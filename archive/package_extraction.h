#pragma once
// The extraction writer lives in the system layer (system/package_extraction.h),
// so that the ZIP engine writes through it too; this name stays only for the
// callers not yet moved over to that one.
#include "system/package_extraction.h"
