// Pure transforms between the server's bytes and what the page shows and
// sends. The desktop client's bounds hold here too: a line longer than
// LONGEST_LINE bytes is cut, and of a longer transcript only the latest
// MOST_SHOWN bytes are laid out.

export const LONGEST_LINE = 16 * 1024;
export const MOST_SHOWN = 8 * 1024 * 1024;

const LF = 10;
const CR = 13;
const decoder = new TextDecoder("utf-8");

// Bytes are sent as they are, percent-escaped but for unreserved ASCII, so
// that a room name reaches the server as the bytes it listed.
export function percentEncode(bytes) {
  let out = "";
  for (const byte of bytes) {
    const unreserved = (byte >= 0x30 && byte <= 0x39) || (byte >= 0x41 && byte <= 0x5a) ||
      (byte >= 0x61 && byte <= 0x7a) || byte === 0x2d || byte === 0x2e || byte === 0x5f || byte === 0x7e;
    out += unreserved ? String.fromCharCode(byte) : "%" + byte.toString(16).toUpperCase().padStart(2, "0");
  }
  return out;
}

export function utf8(text) {
  return new TextEncoder().encode(text);
}

export function decode(bytes) {
  return decoder.decode(bytes);
}

// The body's part before its first byte 0, if any.
export function upToNul(bytes) {
  const nul = bytes.indexOf(0);
  return nul < 0 ? bytes : bytes.subarray(0, nul);
}

// A room list's names as bytes: split at CR LF, CR or LF; an empty line is
// a room with an empty name; a line break at the very end adds none.
export function roomNames(body) {
  const bytes = upToNul(body);
  const names = [];
  let start = 0;
  for (let i = 0; i < bytes.length; ++i) {
    if (bytes[i] !== LF && bytes[i] !== CR)
      continue;
    names.push(bytes.subarray(start, i));
    if (bytes[i] === CR && bytes[i + 1] === LF)
      ++i;
    start = i + 1;
  }
  if (start < bytes.length)
    names.push(bytes.subarray(start));
  return names;
}

// Sorted as the desktop client sorts: by the reader's language, ignoring
// case; equal names keep a fixed order by their bytes.
export function sortRooms(names) {
  const collator = new Intl.Collator(undefined, { sensitivity: "accent" });
  const shown = names.map((bytes) => ({ bytes, text: decode(bytes) }));
  shown.sort((a, b) => collator.compare(a.text, b.text) || (a.text < b.text ? -1 : a.text > b.text ? 1 : 0) ||
    compareBytes(a.bytes, b.bytes));
  return shown;
}

function compareBytes(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; ++i) {
    if (a[i] !== b[i])
      return a[i] - b[i];
  }
  return a.length - b.length;
}

function isContinuation(byte) {
  return (byte & 0xc0) === 0x80;
}

// The text shown for transcript bytes: line breaks made LF, and each line
// longer than `longestLine` bytes cut at a character's start and marked
// with the count of bytes not shown.
export function shownText(bytes, longestLine = LONGEST_LINE) {
  let shown = "";
  let lineStart = 0;
  let converted = 0;
  if (bytes.length > longestLine) {
    while (lineStart < bytes.length) {
      const lf = bytes.indexOf(LF, lineStart);
      let lineEnd = lf < 0 ? bytes.length : lf;
      const next = lf < 0 ? bytes.length : lf + 1;
      if (lineEnd > lineStart && bytes[lineEnd - 1] === CR)
        --lineEnd;
      if (lineEnd - lineStart > longestLine) {
        let cut = lineStart + longestLine;
        for (let back = 0; back < 3 && cut > lineStart && isContinuation(bytes[cut]); ++back)
          --cut;
        shown += decode(bytes.subarray(converted, cut)) + ` [\u2026 ${lineEnd - cut} bytes not shown]`;
        converted = lineEnd;
      }
      lineStart = next;
    }
  }
  shown += decode(bytes.subarray(converted));
  return shown.replace(/\r\n?/g, "\n");
}

// Where the shown part of a transcript starts: 0 when it fits in
// `mostBytes`, else the start of the first whole line within the last
// `mostBytes` (or of the last line, when that alone is longer).
export function shownFrom(bytes, mostBytes = MOST_SHOWN) {
  const size = bytes.length;
  if (size <= mostBytes)
    return 0;
  const lf = bytes.indexOf(LF, size - mostBytes - 1);
  if (lf >= 0 && lf + 1 < size)
    return lf + 1;
  return bytes.lastIndexOf(LF, size - 2) + 1;
}

export function earlierNotShownMark(bytes) {
  return `[\u2026 ${bytes} earlier bytes not shown]\n`;
}

// Whether `longer` begins with all of `shorter`.
export function startsWith(longer, shorter) {
  if (longer.length < shorter.length)
    return false;
  for (let i = shorter.length - 1; i >= 0; --i) {
    if (longer[i] !== shorter[i])
      return false;
  }
  return true;
}

// The bytes of the line that the view shows as its row `row` (counted from
// 0) when it shows `bytes` from `start` on, a mark row first when `start` is
// not 0: without its line break, as the server holds it; null for the mark
// or a row past the end. Lines break at CR LF, CR or LF, as in the view.
export function lineAt(bytes, start, row) {
  if (start > 0 && row-- === 0)
    return null;
  let lineStart = start;
  for (let i = start; i < bytes.length; ++i) {
    if (bytes[i] !== LF && bytes[i] !== CR)
      continue;
    if (row-- === 0)
      return bytes.subarray(lineStart, i);
    if (bytes[i] === CR && bytes[i + 1] === LF)
      ++i;
    lineStart = i + 1;
  }
  return row === 0 && lineStart < bytes.length ? bytes.subarray(lineStart) : null;
}
