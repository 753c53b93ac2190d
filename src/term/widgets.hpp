#pragma once

// The prompt widgets, drawn on standard error by default: choice lists, a
// yes/no question, text fields plain and masked, and the banner, log and
// spinner lines around them. Each reads keys from a terminal in raw mode.
#include "term/choice_widgets.hpp"  // IWYU pragma: export
#include "term/confirm.hpp"         // IWYU pragma: export
#include "term/notes.hpp"           // IWYU pragma: export
#include "term/text_input.hpp"      // IWYU pragma: export
#include "term/widget_io.hpp"       // IWYU pragma: export
