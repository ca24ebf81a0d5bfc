// The update controller: one check at page load, and the install that
// downloads, installs and relaunches.

import { useCallback, useEffect, useRef, useState } from "react";
import { Channel, shell } from "./bridge";
import type { UpdateHandle } from "./bridge";

export type UpdateStatus = "idle" | "available" | "installing" | "error";

export interface Updater {
  status: UpdateStatus;
  version: string | null;
  install: () => void;
}

export function useUpdater(): Updater {
  const [status, setStatus] = useState<UpdateStatus>("idle");
  const [version, setVersion] = useState<string | null>(null);
  const handle = useRef<UpdateHandle | null>(null);

  useEffect(() => {
    let mounted = true;
    shell.checkUpdate().then(
      (update) => {
        if (!update || !mounted) return;
        handle.current = update;
        setVersion(update.version);
        setStatus("available");
      },
      (e) => console.debug("[updater] check failed", e),
    );
    return () => {
      mounted = false;
    };
  }, []);

  const install = useCallback(async () => {
    setStatus("installing");
    try {
      const update = handle.current ?? (await shell.checkUpdate());
      if (!update) {
        setStatus("idle");
        return;
      }
      handle.current = update;
      const progress = new Channel();
      try {
        await shell.downloadAndInstall(update.rid, progress);
      } finally {
        progress.close();
      }
      await shell.restart();
    } catch (e) {
      console.debug("[updater] install failed", e);
      handle.current = null;
      setStatus("error");
    }
  }, []);

  return { status, version, install };
}
