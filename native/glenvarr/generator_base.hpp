// The native side of SciPyCodeGeneratorBase. Generators of other modules
// derive from this type (same nanobind domain); all generator state that
// callers read lives in the instance __dict__.
#pragma once

namespace vantel {

struct SciPyCodeGeneratorBase {
    virtual ~SciPyCodeGeneratorBase() = default;
};

}  // namespace vantel
