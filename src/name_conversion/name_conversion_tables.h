// The generated name tables of the component converters, for callers that
// inspect them (their order and extent are part of their meaning). Each is
// built once, on first use, thread-safely, and only read afterwards.
#pragma once

#include "name_conversion/name_conversion.h"

// Block rows of the KL autoencoder (diffusers part, internal part), in order.
const NamePairs& kl_vae_block_table();

// Entries of the ESRGAN prefix table (stored prefix or name, internal prefix
// or name) in their generated order.
const NamePairs& esrgan_prefix_entries();

