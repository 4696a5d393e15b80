// What the booth pages' classic scripts define for one another, for the type check of the page
// scripts (scripts/typecheck). A script that defines a global declares it here; the scripts that
// use it are then checked against it.


/** Paper geometry (template.js, which node loads as a CommonJS module). */
declare var MireloTemplates: typeof import('../template.js');
/** Pixel layers of the looks (looks.js, lut.js, film.js, faces.js; node loads them as modules too). */
declare var MireloLooks: typeof import('../looks.js');
declare var MireloLUT: typeof import('../lut.js');
declare var MireloFilm: typeof import('../film.js');
declare var MireloFaces: typeof import('../faces.js');
/** Their WebAssembly loops (kernels.js), which the layers use once the module is ready. */
declare var MireloKernels: typeof import('../kernels.js');
/** The composition of papers and their windows (composer.js; node loads it as a module too). */
declare var MireloComposer: typeof import('../composer.js');
type FaceRecord = import('../composer.js').FaceRecord;
type GradeSettings = import('../composer.js').GradeSettings;
type FinishJob = import('../composer.js').FinishJob;
type CornerMark = import('../composer.js').CornerMark;
type StillShot = import('../composer.js').StillShot;

/** The desktop shell's script-message handler; its reply arrives asynchronously. */
interface MireloShellHandler {
  postMessage(message: object): Promise<any>;
}

interface Window {
  /** Present only inside the desktop shell. */
  webkit?: { messageHandlers?: { permissions?: MireloShellHandler } };
  /** The home page's entry screen (home.js); the desktop shell calls reveal() once its window shows. */
  MireloEntry?: Readonly<{ reveal(): void }>;
  /** Shooting-page chrome (ui.js); the desktop shell calls fullscreen() as its window changes. */
  MireloUI?: Readonly<{ settings(open: boolean): void; fullscreen(active: boolean): void }>;
  /**
   * The shooting page's automation surface (camera/capture.js): what the desktop shell and the
   * tests read and do there, instead of reaching into the page's own namespace.
   */
  MireloCapture?: Readonly<{
    readonly state: {
      connected: boolean;
      sourceMode: string;
      usbActive: boolean;
      slots: { x: number; y: number; w: number; h: number; shotIndex: number }[];
      manualSlots: { x: number; y: number; w: number; h: number; over: boolean; shotIndex: number }[];
      shots: number;
      frozen: boolean;
      working: boolean;
      mirrored: boolean;
      captureId: string;
      archivePhotoId: string;
      look: string;
      filter: string | null;
      event: string;
    };
    picture(which: 'live' | 'final' | 'paper' | number): CanvasImageSource | null;
    size(which: 'live' | 'final' | 'paper' | number): { width: number; height: number } | null;
    stage(members: object): void;
    capture(): void;
    compose(): HTMLCanvasElement;
    /** What closing now would cut short (countdown, print jobs, uploads); the shell asks before it closes. */
    busy(): Promise<string[]>;
  }>;
}
