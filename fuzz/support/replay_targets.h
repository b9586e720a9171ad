#pragma once
// The fuzz targets of the replay program: each target's entry points under
// names of its own (the build renames them), in a table that ends with a
// row of nulls. A target without an initializer has a null one.
#include <cstddef>
#include <cstdint>

struct TReplayTarget {
  const char* name;
  int (*initialize)(int* argc, char*** argv);
  int (*test_one_input)(const uint8_t* data, size_t size);
};

extern const TReplayTarget kReplayTargets[];
