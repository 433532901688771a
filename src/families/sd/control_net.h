// The ControlNet layouts of the SD UNets.
#pragma once

struct ControlNetConfig;

namespace SD {

// The record's configure_control_net: the widths and block layout of a
// ControlNet for the UNet its version is built on, and its label embedding
// (the SDXL and SVD UNets take the pooled vector through one).
void configure_control_net(ControlNetConfig* config);

} // namespace SD
