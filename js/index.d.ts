// Declarations of the zorp package (index.js).

/** How a run ended. The command line exits with 0 for OK, else 1. */
export declare const Status: Readonly<{
  OK: 0; FAILED: 1; NOMEM: 2; WRITEFAIL: 3; LIMIT: 4; INTERRUPTED: 5; BADCALL: 6;
}>;
export type StatusCode = 0 | 1 | 2 | 3 | 4 | 5 | 6;

/** What a failure was. */
export declare const ErrorKind: Readonly<{
  NONE: 0; UNMATCHED: 1; UNCLOSED: 2; UNDECODABLE: 3; UNKNOWN: 4; UNDERFLOW: 5; NOMEM: 6;
  LIMIT: 7; INTERRUPT: 8; WRITE: 9; READ: 10; BADVALUE: 11; INTERNAL: 12; BADCALL: 13;
}>;

/** The highest debug level. */
export declare const MAXLEVEL: 7;

/** A program or a value: a string (run as its UTF-8) or bytes. */
export type Bytes = string | Uint8Array | ArrayBufferView | ArrayBuffer;

/** The machine before a step, as the level-3 trace shows it. */
export interface Step {
  /** The stack, top first. */
  stack: Uint8Array[];
  /** The rest of the current list, from the element about to run. */
  rest: Uint8Array;
  /** The continuations waiting, the most recent first. */
  conts: Uint8Array[];
  /** A text was longer than the state's stepText bytes and was cut. */
  cut: boolean;
}

export interface Options {
  /** The debug level, 0 to 7, as the command line's -dN (default 0). */
  level?: number;
  /** "underload" (-o, the default) or "underlambda" (-a). */
  mode?: 'underload' | 'underlambda';
  /** Values on the stack when the run starts, top first (as Result.stack gives them). */
  stack?: Iterable<Bytes>;
  /** Limits; reaching one ends the run with Status.LIMIT. */
  maxSteps?: number | null;
  maxWork?: number | null;
  maxOutput?: number | null;
  /** Seconds; the run is then stopped with Status.INTERRUPTED and timedOut set. */
  timeout?: number | null;
  /** Given standard output as it is written (after each "S", at the end); Result.stdout is then empty. */
  output?: ((bytes: Uint8Array) => unknown) | null;
  /** The same for standard error. */
  error?: ((bytes: Uint8Array) => unknown) | null;
  /** Called before every step; returning false (only false) stops the run with Status.INTERRUPTED. */
  onStep?: ((step: Step) => unknown) | null;
  /** true (default): the values left go to Result.stack; false: the end-of-run report sees them, as on the command line. */
  keepStack?: boolean;
}

export interface RunError {
  kind: number;
  /** The byte offset from 0 in the program as given, or null. */
  offset: number | null;
  /** The command at fault as a code point, or null. */
  command: number | null;
  /** The command was in text the program built and ran. */
  built: boolean;
  message: string;
}

export interface Stats {
  steps: number;
  work: number;
  outbytes: number;
  peakmem: number;
}

export interface Result {
  status: StatusCode;
  ok: boolean;
  /** The command line's exit status: 0 or 1. */
  exitStatus: 0 | 1;
  stdout: Uint8Array;
  stderr: Uint8Array;
  /** The failure's message without its "Error: ", "" after a success. */
  message: string;
  /** null when the program ran to its end. */
  error: RunError | null;
  /** The values left on the stack, top first. */
  stack: Uint8Array[];
  stats: Stats;
  timedOut: boolean;
}

/** An interpreter state that runs programs one at a time (from load()). */
export interface State {
  run(program: Bytes, options?: Options): Result;
  /** Stops the run under way (from one of its callables) or the next one. */
  interrupt(): void;
  /** Gives back the state's memory. */
  close(): void;
}

export interface StateConstructor {
  /** stepText: a step's texts are cut at this many bytes (default 1 MiB). */
  new (options?: { stepText?: number }): State;
}

/** The synchronous interface, once the core is loaded. */
export interface Zorp {
  readonly version: string;
  readonly State: StateConstructor;
  run(program: Bytes, options?: Options): Result;
}

/** Loads the core (once). */
export declare function load(): Promise<Zorp>;
/** Runs a program on a state of its own. */
export declare function run(program: Bytes, options?: Options): Promise<Result>;
/**
 * Runs a program in a worker of its own, ended once `timeout` seconds
 * (default 10) and a grace second have passed. No callables.
 */
export declare function runInWorker(
  program: Bytes,
  options?: Omit<Options, 'output' | 'error' | 'onStep'>,
): Promise<Result>;
