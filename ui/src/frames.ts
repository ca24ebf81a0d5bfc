// A scheduler of animation frames and viewport waits that one cancel ends
// together, so a newer measurement of the card drops every step an older one
// had planned.

import type { WindowSize } from "./lib/windowSize";

export class Frames {
  private frames = new Set<number>();
  private waits = new Set<() => void>();

  frame(run: () => void) {
    const id = requestAnimationFrame(() => {
      this.frames.delete(id);
      run();
    });
    this.frames.add(id);
  }

  /** Runs `then` once the viewport is at least `size`, or after 500 ms (the shell may clamp it). */
  afterViewport(size: WindowSize, then: () => void) {
    const reached = () => window.innerWidth >= size.width && window.innerHeight >= size.height;
    const done = () => {
      end();
      then();
    };
    const onResize = () => {
      if (reached()) done();
    };
    const timer = window.setTimeout(done, 500);
    const end = () => {
      window.clearTimeout(timer);
      window.removeEventListener("resize", onResize);
      this.waits.delete(end);
    };
    this.waits.add(end);
    window.addEventListener("resize", onResize);
    if (reached()) done();
  }

  cancel() {
    for (const id of this.frames) cancelAnimationFrame(id);
    this.frames.clear();
    for (const end of [...this.waits]) end();
  }
}
