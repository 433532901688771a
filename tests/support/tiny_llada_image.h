// The connector widths of the tiny LLaDA-Image set of scripts/make_tiny_models.py
// ("llada_image"): the library builds the query former, the text projection and
// the SigVQ encoder at fixed sizes, so a test that loads the set registers these
// through the network overrides.
#pragma once

#include "model/te/llada_image_connectors.h"
#include "support/network_override.h"

namespace vx_test {

// Every connector 32 wide in two heads with an MLP of 64; one text-projection
// layer; one SigVQ block over a 16-entry codebook of 16 with 48-wide prior
// embeddings.
inline LLaDAImageTE::QueryFormerConfig tiny_llada_query_former() {
    LLaDAImageTE::QueryFormerConfig c;
    c.hidden_size = 32, c.num_heads = 2, c.intermediate_size = 64;
    return c;
}

inline LLaDAImageTE::TextProjectionConfig tiny_llada_text_projection() {
    LLaDAImageTE::TextProjectionConfig c;
    c.hidden_size = 32, c.num_heads = 2, c.num_layers = 1, c.intermediate_size = 64;
    return c;
}

inline LLaDAImageTE::SigVQConfig tiny_llada_sigvq() {
    LLaDAImageTE::SigVQConfig c;
    c.hidden_size = 32, c.num_heads = 2, c.num_layers = 1, c.intermediate_size = 64;
    c.codebook_size = 16, c.codebook_dim = 16, c.prior_dim = 48;
    return c;
}

// The three overrides for the lifetime of the object.
struct TinyLLaDAConnectors {
    ScopedNetworkOverride query_former{"llada_image_queryformer", {tiny_llada_query_former(), ""}};
    ScopedNetworkOverride text_projection{"llada_image_text_projection", {tiny_llada_text_projection(), ""}};
    ScopedNetworkOverride sigvq{"llada_image_sigvq", {tiny_llada_sigvq(), ""}};
};

} // namespace vx_test
