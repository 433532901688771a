// The generation context of a test's engine for one pipeline call: a
// temporary that converts to the pointer or the reference the pipeline
// functions take and ends with the call's full expression. Where the callee
// keeps the context beyond the call (EngineVideoServices, ImageVaeAxesGuard),
// the test names a vx::pipeline::GenerationContext instead.
#pragma once

#include "pipeline/generation_context.h"

class VeltrixGGML;

namespace vx::test {

class GenerationFor {
public:
    explicit GenerationFor(VeltrixGGML& engine) : context_(engine) {}

    operator vx::pipeline::GenerationContext*() { return &context_; }
    operator vx::pipeline::GenerationContext&() { return context_; }

private:
    vx::pipeline::GenerationContext context_;
};

inline GenerationFor generation(VeltrixGGML& engine) { return GenerationFor(engine); }
inline GenerationFor generation(VeltrixGGML* engine) { return GenerationFor(*engine); }

} // namespace vx::test
