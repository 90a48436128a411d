// A test that runs a helper executable or library of the build (or of
// scripts/setup) checks for it first and, when it is missing, fails at once
// saying what makes it, instead of a spawn error or a wait for output that
// never comes.
import { existsSync } from 'node:fs';

// `needs`: [path, target] pairs; a null target is installed by
// scripts/setup (an npm package).
export function requireBuilt(needs) {
  for (const [file, target] of needs) {
    if (existsSync(file)) continue;
    // The tree the path lies in names the preset to build it with.
    const preset = /\/build\/([^/]+)\//.exec(file)?.[1] ?? 'dev';
    console.error(target
      ? `missing ${file}: build the target ${target} (cmake --build --preset ${preset} --target ${target})`
      : `missing ${file}: run scripts/setup (it installs the npm packages the tests use)`);
    process.exit(1);
  }
}
