// Automatic fitting: choosing, per model component, the device that computes
// it and where its weights live (compute device, RAM, another GPU, disk) from
// the model's weight sizes, the devices' free memory and the available RAM;
// and shrinking autoencoder decode tiles after the decode ran out of memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "core/records/config_records.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vx {
namespace backend_fit {

// Where a component's weights go, in order of preference.
enum Placement : int {
    kPlacementComputeDevice = 0,
    kPlacementRam           = 1,
    kPlacementOtherGpu      = 2,
    kPlacementDisk          = 3,
};

// One model component: 0 "DiT" (diffusion), 1 "Conditioner" (te), 2 "VAE" (vae).
struct Component {
    int priority            = 0; // also the component's index
    const char* name        = "";
    int64_t params_bytes    = 0; // sum of its weight sizes
    int64_t compute_reserve = 0; // room computing it needs besides weights
    int64_t max_tensor_bytes = 0; // its largest weight
};

// One candidate compute device, in the tensor library's device order.
struct Device {
    std::string name;
    std::string description;
    int64_t free_bytes   = 0;
    int64_t budget_bytes = 0;
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
};

// The devices that compute one component.
struct Runtime {
    std::string devices;                 // resolved names joined by '&'
    std::vector<int64_t> device_indices; // into the device list, no repeats
};

struct Decision {
    int placement  = kPlacementDisk;
    int64_t device = -1; // index into the device list; -1 for none
};

struct Plan {
    bool valid             = false;
    int64_t primary_device = -1;
    std::vector<Runtime> runtimes;
    std::vector<Decision> decisions;
};

// One weight as the fit counts it: its internal name and the bytes it will
// occupy once loaded (at the type it is converted to).
struct WeightSize {
    std::string name;
    int64_t bytes = 0;
};

// The three components with their weight sums and largest weights; weights
// whose names belong to no component are not counted.
std::vector<Component> measure_components(const std::vector<WeightSize>& weights);

// Completes or writes the runtime back-end text and writes the weight back-end
// text (assignment grammar) for the measured components, and stores the
// device budgets used in the max-VRAM assignment. False when the max-VRAM
// keys, the runtime text or a device it names cannot be resolved (logged).
// The model loader's form, which measures a catalogue, is in
// model_io/model_loader_fit.h.
bool derive_backend_specs(const std::vector<Component>& components, vx::ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& backend_spec, std::string& params_backend_spec);

// The placement of every component's weights; `available_ram` is -1 when
// unknown. Without runtimes every component computes on the best device.
Plan compute_plan(const std::vector<Component>& components, const std::vector<Device>& devices,
                  int64_t available_ram, const std::vector<Runtime>& runtimes);

// After a decode ended with `status`: switches temporal tiling on, or spatial
// tiling on with halved tiles (tile sizes given in latent cells, `scale`
// pixels per cell). True when the decode should be tried again.
bool prepare_vae_decode_retry_tiling(vx::TilingConfig& config, bool temporal_tiling_supported, ggml_status status,
                                     int tile_w, int tile_h, int scale);

} // namespace backend_fit
} // namespace vx
