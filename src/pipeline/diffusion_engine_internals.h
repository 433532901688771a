// The context's private groups, for the context's own helper code (the
// sampling pass, the IP-Adapter cache) and for tests that install fakes or
// read state. Only the context's own files and tests include this header.
#pragma once

#include "pipeline/diffusion_engine.h"

struct EngineInternals {
    static EngineBackends& compute(VeltrixGGML& c) { return c.compute_; }
    static const EngineBackends& compute(const VeltrixGGML& c) { return c.compute_; }
    static EngineProgress& progress(VeltrixGGML& c) { return c.progress_; }
    static const EngineProgress& progress(const VeltrixGGML& c) { return c.progress_; }
    static EngineDenoiser& denoising(VeltrixGGML& c) { return c.denoising_; }
    static const EngineDenoiser& denoising(const VeltrixGGML& c) { return c.denoising_; }
    static EngineLoraState& loras(VeltrixGGML& c) { return c.loras_; }
    static const EngineLoraState& loras(const VeltrixGGML& c) { return c.loras_; }
    static EngineRunners& runners(VeltrixGGML& c) { return c.runners_; }
    static const EngineRunners& runners(const VeltrixGGML& c) { return c.runners_; }
    static EngineConditioningState& conditioning(VeltrixGGML& c) { return c.conditioning_; }
    static const EngineConditioningState& conditioning(const VeltrixGGML& c) { return c.conditioning_; }
    static EngineCallSwitches& switches(VeltrixGGML& c) { return c.switches_; }
    static const EngineCallSwitches& switches(const VeltrixGGML& c) { return c.switches_; }
};
