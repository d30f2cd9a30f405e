/*
 * Replaces the held transcript when its bytes differ and numbers the lines that arrived.
 */
#include "net/transcript.h"

#include "net/mentions.h"

#include <utility>

namespace quillo::net {
namespace {

constexpr qint64 kRenumbering = qint64(1) << 32;

} // namespace

bool Transcript::take(QByteArray text)
{
    if (loaded_ && text == text_)
        return false;
    newFrom_ = loaded_ ? arrivedFrom(text_, text) : -1;
    grew_ = loaded_ && text_.endsWith("\r\n") && newFrom_ == text_.size();
    if (newFrom_ < 0) {
        linesEnd_ += kRenumbering;
    } else {
        const QByteArrayView arrived = QByteArrayView(text).sliced(newFrom_);
        // A last line without a break counts as well: "a\r\nb" has one '\n' and adds 2, "a\r\n"
        // adds 1.
        linesEnd_ += arrived.count('\n') + (arrived.isEmpty() || arrived.endsWith('\n') ? 0 : 1);
    }
    text_ = std::move(text);
    loaded_ = true;
    return true;
}

} // namespace quillo::net
