// The readers of result files: lines for the room list, text for the
// transcript view. Each is checked against the other.
#include "net/resultfiles.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        // Aborting makes libFuzzer treat the input as a crash and save it for replay.
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    using quillo::net::normalizeLineBreaks;
    using quillo::net::splitLines;

    const QList<QByteArray> lines = splitLines(input);
    for (const QByteArray &line : lines)
        check(!line.contains('\r') && !line.contains('\n') && !line.contains('\0'),
              "a line holds a line break or a 0 byte");

    const QByteArray text = normalizeLineBreaks(input);
    check(!text.contains('\0'), "the text holds a 0 byte");
    for (qsizetype i = 0; i < text.size(); ++i) {
        // The bounds test comes first, so a CR as the last byte fails the check without a read
        // past the end. "\r\r\n" fails at its first CR.
        if (text[i] == '\r')
            check(i + 1 < text.size() && text[i + 1] == '\n', "a CR without its LF");
        if (text[i] == '\n')
            check(i > 0 && text[i - 1] == '\r', "an LF without its CR");
    }
    check(normalizeLineBreaks(text) == text, "normalizing twice changed the text");
    // Breaks must count alike in both readers, so rewriting them may neither add nor lose a line.
    check(splitLines(text) == lines, "the text and the lines disagree");

    QByteArray joined = lines.join("\r\n");
    // join() puts breaks only between lines, and a closing break must not yield an extra empty
    // line: "a\r\nb\r\n" splits into a and b, joins to "a\r\nb", and gets its last break back
    // here.
    if (text.endsWith("\r\n"))
        joined += "\r\n";
    check(joined == text, "the lines joined by CR LF are not the text");
    return 0;
}
