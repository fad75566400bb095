# A private X display for the window tests: Xvfb with a window manager, so
# that minimum sizes are enforced as on a desktop. Sourced, not run.

velmora_start_display() {
  if [[ -n ${VELMORA_KEEP_DISPLAY:-} && -n ${DISPLAY:-} ]]; then return 0; fi
  local n
  for n in $(seq 90 130); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || break
  done
  Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  VELMORA_XVFB_PID=$!
  export DISPLAY=":$n"
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
  openbox >/dev/null 2>&1 &
  VELMORA_WM_PID=$!
}

velmora_stop_display() {
  [[ -n ${VELMORA_WM_PID:-} ]] && kill "$VELMORA_WM_PID" 2>/dev/null || true
  [[ -n ${VELMORA_XVFB_PID:-} ]] && kill "$VELMORA_XVFB_PID" 2>/dev/null || true
}
