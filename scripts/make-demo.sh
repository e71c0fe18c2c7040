#!/usr/bin/env bash
# Builds a small demo library into the folder given as $1: a few folders,
# ISO 9660 images (Rock Ridge + Joliet, made with xorriso from demo trees),
# descriptions and cover pictures beside them.
set -euo pipefail
out=${1:?usage: make-demo.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
command -v xorriso >/dev/null || { echo "make-demo: xorriso is needed (apt-get install xorriso)" >&2; exit 1; }

if [ -f "$out/.complete" ]; then exit 0; fi
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkiso() {  # mkiso TREE IMAGE VOLID
  xorriso -as mkisofs -quiet -R -J -V "$3" -o "$2" "$1" 2>/dev/null
}

# Space adventure: nested folders, documents, pictures, odd names.
t=$work/space
mkdir -p "$t/DOCS" "$t/Art/Concept sketches" "$t/DATA/LEVELS" "$t/Extras/Ünïcode & friends"
printf 'Space Adventure\n===============\n\nInsert the disc, run SETUP.EXE, and save the galaxy.\n' > "$t/README.TXT"
printf '%%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 144]>>endobj\ntrailer<</Root 1 0 R>>\n%%%%EOF\n' > "$t/DOCS/Manual.PDF"
printf '# Changelog\n\n- 1.1: fixed the black hole in level 3\n- 1.0: first release\n' > "$t/DOCS/changelog.md"
cp "$here/demo/cover-space.png" "$t/Art/box front.png"
cp "$here/demo/cover-linux.png" "$t/Art/Concept sketches/nebula #2.png"
for i in $(seq -w 1 24); do printf 'level %s\n' "$i" > "$t/DATA/LEVELS/LEVEL$i.DAT"; done
head -c 300000 /dev/urandom > "$t/DATA/SOUNDS.PAK"
printf 'MZ' > "$t/SETUP.EXE"
printf 'Names with spaces, #, %%, quotes and accents all work.\n' > "$t/Extras/Ünïcode & friends/100% \"quoted\" <notes>.txt"
mkdir -p "$out/Games/Adventure"
mkiso "$t" "$out/Games/Adventure/space-adventure.iso" SPACE_ADV
printf 'A classic point-and-click adventure among the stars.\nIncludes the manual, concept art and 24 levels.\n\nYou are the last pilot of the survey ship Meridian, stranded at the edge of a dying nebula. Talk your way past the customs droids of Port Kessel, repair the jump drive with parts scavenged from three derelict stations, and outwit the collector who wants your ship for his museum.\n\nThe disc holds the full game, the printed manual as a PDF, the box art and a folder of concept sketches.\n' > "$out/Games/Adventure/space-adventure.txt"
cp "$here/demo/cover-space.png" "$out/Games/Adventure/space-adventure.png"

# A puzzle disc in upper case: its sidecars keep the whole name as stem.
t=$work/puzzle
mkdir -p "$t/PUZZLES"
for i in 1 2 3; do printf 'puzzle %s\n' "$i" > "$t/PUZZLES/P$i.TXT"; done
mkdir -p "$out/Games"
mkiso "$t" "$out/Games/PUZZLE.ISO" PUZZLE
printf 'Three brain teasers on one disc.\n' > "$out/Games/PUZZLE.ISO.txt"
# A name longer than a card's three lines: the card keeps its end.
long="$out/Games/The Complete Puzzle Collection, Deluxe Anniversary Edition with Bonus Levels, Disc 2 of 3"
cp "$out/Games/PUZZLE.ISO" "$long.iso"
printf 'The second of three discs: forty more puzzles and the level editor.\n' > "$long.txt"
cp "$here/demo/cover-space.png" "$long.png"

# Music: a disc with a cover and tracks.
t=$work/music
mkdir -p "$t/Tracks"
for n in "01 Opening" "02 Interlude" "03 Finale"; do head -c 20000 /dev/urandom > "$t/Tracks/$n.mp3"; done
printf 'Liner notes.\n' > "$t/notes.txt"
mkdir -p "$out/Music"
mkiso "$t" "$out/Music/Night Drive (Remastered).iso" NIGHT_DRIVE
printf 'Night Drive, remastered in 2026.\n' > "$out/Music/Night Drive (Remastered).txt"
cp "$here/demo/cover-music.png" "$out/Music/Night Drive (Remastered).png"

# A live system image at the root, with a cover and no description.
t=$work/live
mkdir -p "$t/boot/grub" "$t/live"
printf 'set timeout=5\nmenuentry "Live" { linux /live/vmlinuz }\n' > "$t/boot/grub/grub.cfg"
head -c 100000 /dev/urandom > "$t/live/filesystem.squashfs"
printf '<!doctype html><title>Live</title><h1>Welcome to the live disc</h1>\n' > "$t/index.html"
mkiso "$t" "$out/tiny-live.iso" TINY_LIVE
cp "$here/demo/cover-linux.png" "$out/tiny-live.png"

# A big disc: 5,000 files in one folder, and folders ten levels deep.
t=$work/big
mkdir -p "$t/FILES"
(cd "$t/FILES" && for i in $(seq -w 1 5000); do : > "scan-$i.dat"; done)
d=$t; for i in $(seq 1 10); do d="$d/level $i"; done
mkdir -p "$d"; printf 'the bottom\n' > "$d/bottom.txt"
mkdir -p "$out/Archive"
mkiso "$t" "$out/Archive/big-folder.iso" BIG_FOLDER
printf 'Five thousand files in one folder, to try the filter and the sort on.\n' > "$out/Archive/big-folder.txt"

# Files beside the images that the listing does not show, but /raw/ does.
printf 'This is the demo library of Tarnwell.\n' > "$out/readme.txt"
mkdir -p "$out/Empty folder"
touch "$out/.complete"
echo "demo library ready in $out"
