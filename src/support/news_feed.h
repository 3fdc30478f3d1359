#pragma once

#include "app/launch_status.h"
#include "app/ui.h"

namespace corvane {

// Thread body: fetches the news once and publishes it with its thumbnails.
void fetch_news(StatusHandle status, VisibleFlag window_visible, Ui ui);

}  // namespace corvane
