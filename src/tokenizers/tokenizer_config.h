// External tokenizer assignments parsed from the "tokenizer" option; lent to
// every family builder and the conditioners it makes.
#pragma once

struct TokenizerConfig;
