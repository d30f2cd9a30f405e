#!/usr/bin/env bash
# Renders the application icon's PNG sizes from quillo.svg (needs rsvg-convert,
# from librsvg2-bin). The PNGs are committed, so building needs no SVG renderer;
# run this after changing the SVG.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" quillo.svg --output "quillo-$size.png"
done
