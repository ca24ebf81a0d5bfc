// The commands the interface uses: their arguments (keys as the shell names
// them) and their results, checked on arrival. An answer of the wrong shape
// fails like a command error, so one odd reply cannot reach the components.

import { decodePermissionStatus } from "../lib/permissions";
import type { PermissionKind, PermissionStatus } from "../lib/permissions";
import { decodeProfile } from "../lib/profile";
import type { UserProfile } from "../lib/profile";
import { decodeSessionList } from "../lib/sessions";
import type { SessionList } from "../lib/sessions";
import { invoke } from "./transport";
import type { Channel } from "./transport";

export interface UpdateHandle {
  rid: number;
  version: string;
}

type NoArgs = Record<string, never>;

interface Commands {
  "plugin:app|version": { args: NoArgs; result: string };
  auth_status: { args: NoArgs; result: UserProfile | null };
  login: { args: NoArgs; result: UserProfile };
  logout: { args: NoArgs; result: null };
  recording_state: { args: NoArgs; result: string };
  /** The result is the new session's id. */
  start_recording: { args: { name: string }; result: string };
  stop_recording: { args: NoArgs; result: null };
  /** `since`: the version of the rows the page holds ("" for none). */
  list_sessions: { args: { since: string }; result: SessionList };
  retry_failed_uploads: { args: { sessionId: string }; result: null };
  permission_status: { args: NoArgs; result: PermissionStatus };
  request_permission: { args: { kind: PermissionKind }; result: null };
  open_permission_settings: { args: { kind: PermissionKind }; result: null };
  open_url: { args: { url: string }; result: null };
  resize_window: { args: { width: number; height: number }; result: null };
  get_theme: { args: NoArgs; result: unknown };
  set_theme: { args: { theme: string }; result: null };
  "plugin:updater|check": { args: NoArgs; result: UpdateHandle | null };
  "plugin:updater|download_and_install": { args: { rid: number; onEvent: Channel }; result: null };
  "plugin:process|restart": { args: NoArgs; result: null };
}

export type CommandName = keyof Commands;

/** Marks an answer that is not of the command's result type. */
const BAD: unique symbol = Symbol("bad answer");
type Decoder<T> = (value: unknown) => T | typeof BAD;

// Results the interface does not use are taken whatever they are.
const unused: Decoder<null> = () => null;
const text: Decoder<string> = (v) => (typeof v === "string" ? v : BAD);

const DECODERS: { [K in CommandName]: Decoder<Commands[K]["result"]> } = {
  "plugin:app|version": text,
  auth_status: (v) => (v === null ? null : (decodeProfile(v) ?? BAD)),
  login: (v) => decodeProfile(v) ?? BAD,
  logout: unused,
  recording_state: text,
  start_recording: text,
  stop_recording: unused,
  list_sessions: (v) => {
    const decoded = decodeSessionList(v);
    if (decoded === null) return BAD;
    if (decoded.dropped > 0) console.error(`list_sessions: left out ${decoded.dropped} rows that are not session records`);
    return decoded;
  },
  retry_failed_uploads: unused,
  permission_status: (v) => decodePermissionStatus(v) ?? BAD,
  request_permission: unused,
  open_permission_settings: unused,
  open_url: unused,
  resize_window: unused,
  get_theme: (v) => v,
  set_theme: unused,
  "plugin:updater|check": (v) => {
    if (v === null) return null;
    const u = v as Partial<UpdateHandle> | undefined;
    return typeof u === "object" && typeof u.rid === "number" && typeof u.version === "string" ? { rid: u.rid, version: u.version } : BAD;
  },
  "plugin:updater|download_and_install": unused,
  "plugin:process|restart": unused,
};

/** Calls a command of the table above; rejects with its error text, or when its answer has the wrong shape. */
export async function call<K extends CommandName>(cmd: K, args: Commands[K]["args"]): Promise<Commands[K]["result"]> {
  const answer = await invoke<unknown>(cmd, args);
  const decoded = DECODERS[cmd](answer);
  if (decoded === BAD) {
    const message = `${cmd}: unexpected answer`;
    console.error(message, answer);
    throw message;
  }
  return decoded;
}

const none: NoArgs = {};

export const shell = {
  appVersion: () => call("plugin:app|version", none),
  authStatus: () => call("auth_status", none),
  login: () => call("login", none),
  logout: () => call("logout", none),
  recordingState: () => call("recording_state", none),
  startRecording: (name: string) => call("start_recording", { name }),
  stopRecording: () => call("stop_recording", none),
  listSessions: (since: string) => call("list_sessions", { since }),
  retryFailedUploads: (sessionId: string) => call("retry_failed_uploads", { sessionId }),
  permissionStatus: () => call("permission_status", none),
  requestPermission: (kind: PermissionKind) => call("request_permission", { kind }),
  openPermissionSettings: (kind: PermissionKind) => call("open_permission_settings", { kind }),
  openUrl: (url: string) => call("open_url", { url }),
  resizeWindow: (width: number, height: number) => call("resize_window", { width, height }),
  getTheme: () => call("get_theme", none),
  setTheme: (theme: string) => call("set_theme", { theme }),
  checkUpdate: () => call("plugin:updater|check", none),
  downloadAndInstall: (rid: number, onEvent: Channel) => call("plugin:updater|download_and_install", { rid, onEvent }),
  restart: () => call("plugin:process|restart", none),
};
