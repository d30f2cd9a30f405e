#pragma once

#include <QIcon>
#include <QSize>

namespace quillo::ui {

inline constexpr QSize kButtonImageSize{18, 18};

// A green check mark and a red cross, each with a grey outline for the
// disabled button.
[[nodiscard]] QIcon checkMarkIcon();
[[nodiscard]] QIcon crossIcon();

} // namespace quillo::ui
