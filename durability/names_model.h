// When a change of names is durable: the vocabulary of the live power cut,
// the change log's crash states, the rule files, the control socket and the
// runner alike. docs/power-cut.md gives each model's rules.
#pragma once

#include <cstdint>

enum names_model : uint32_t { NAMES_SYNCED, NAMES_JOURNAL, NAMES_DURABLE };

// The models' words, as rule files, the control socket and the runner
// name them, indexed by names_model.
inline constexpr const char *names_model_names[] = {"synced", "journal", "durable"};
