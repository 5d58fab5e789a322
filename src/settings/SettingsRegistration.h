// Start-up of the settings screens: registers them as the settings services that the
// shell, the server tabs and the session open them through.
#pragma once

namespace ql {

void registerSettingsServices();

}  // namespace ql
