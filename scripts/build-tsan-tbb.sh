#!/usr/bin/env bash
# Builds oneTBB with ThreadSanitizer into $1 (default build/tbb-tsan).
#
# The prebuilt oneTBB is not instrumented, so ThreadSanitizer cannot see the
# synchronisation inside its task scheduler and reports every hand-off of
# work to a pool thread as a race. The concurrency tests therefore link a
# oneTBB compiled from Debian's source package with -fsanitize=thread.
set -euo pipefail
prefix=$(realpath -m "${1:-build/tbb-tsan}")
if [ -f "$prefix/lib/cmake/TBB/TBBConfig.cmake" ]; then
  echo "tsan oneTBB already at $prefix"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/debian.sources" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
apt_opts=(-o "Dir::Etc::SourceList=$work/debian.sources" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$work/lists" -o APT::Sandbox::User=root)
mkdir -p "$work/lists/partial"
apt-get "${apt_opts[@]}" update -qq
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only -qq onetbb)
tar -C "$work" -xf "$work"/onetbb_*.orig.tar.*
src=$(find "$work" -maxdepth 1 -type d -name 'oneTBB-*' | head -n 1)
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBBMALLOC_BUILD=OFF \
  -DTBB_STRICT=OFF -DTBB_SANITIZE=thread -DCMAKE_INSTALL_PREFIX="$prefix" > "$work/configure.log"
cmake --build "$work/build" > "$work/build.log"
cmake --install "$work/build" > /dev/null
echo "tsan oneTBB installed at $prefix"
