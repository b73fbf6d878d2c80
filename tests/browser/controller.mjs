// Starts a real controller on a fresh data directory and a free loopback port for the suite.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// TERM, then KILL when the process has not ended within 5 seconds.
export async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', () => resolve(true)));
  child.kill('SIGTERM');
  const ended = await Promise.race([gone, new Promise((resolve) => setTimeout(() => resolve(false), 5000))]);
  if (!ended) child.kill('SIGKILL');
}

// The Windows build runs through Wine's loader (QV_WINE), which sees this file system as
// drive Z:.
function commandFor(binary, wine) {
  if (!wine) return { run: (args) => [binary, args], hostPath: (p) => p };
  return { run: (args) => [wine, [binary, ...args]], hostPath: (p) => `Z:${p.replaceAll('/', '\\')}` };
}

export async function startController(binary, wine = process.env.QV_WINE) {
  if (!binary || !fs.existsSync(binary)) {
    throw new Error(`QV_BINARY must name the quorvelin executable (got ${JSON.stringify(binary || '')})`);
  }
  const { run, hostPath } = commandFor(binary, wine);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-browser-'));
  const dataDir = path.join(root, 'data');
  fs.mkdirSync(dataDir);
  const logPath = path.join(root, 'controller.log');
  const log = fs.openSync(logPath, 'a');
  const port = await freePort();
  const where = ['--data-dir', hostPath(dataDir), '--port', String(port)];
  let child;
  let exited = null;
  // Starts `serve` with `env` added to the suite's environment and waits for its port.
  const launch = async (env) => {
    exited = null;
    child = spawn(...run(['serve', ...where]),
      // No systemd here: the runtime's startup entry is not registered.
      { stdio: ['ignore', log, log], env: { ...process.env, QUORVELIN_LOCAL_TRANSIENT: '1', ...env } });
    child.on('exit', (code, signal) => { exited = { code, signal }; });
    for (let attempt = 0; attempt < 300 && !(await portOpen(port)); attempt++) {
      if (exited) throw new Error(`the controller exited during start-up (${JSON.stringify(exited)}):\n${controller.log()}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    if (!(await portOpen(port))) throw new Error(`the controller did not listen on port ${port}:\n${controller.log()}`);
  };

  const controller = {
    root, dataDir, port, logPath, origin: `http://127.0.0.1:${port}`,
    log: () => (fs.existsSync(logPath) ? fs.readFileSync(logPath, 'utf8') : ''),
    async stop() {
      await stopProcess(child);
      fs.closeSync(log);
    },
    // The same installation started again, with `env` added (the relay's origin, say); `kill`
    // ends the running one with SIGKILL instead of stopping it.
    async restart(env = {}, { kill = false } = {}) {
      if (kill) {
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGKILL');
        await gone;
      } else {
        await stopProcess(child);
      }
      for (let attempt = 0; attempt < 100 && (await portOpen(port)); attempt++) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      await launch(env);
    },
    cleanup() {
      fs.rmSync(root, { recursive: true, force: true });
    },
  };

  try {
    await launch({});
  } catch (error) {
    await controller.stop();
    throw error;
  }
  controller.link = () => {
    const out = execFileSync(...run(['link', ...where]), { encoding: 'utf8' });
    const match = out.match(/http:\/\/127\.0\.0\.1:\d+\/#setup=[0-9a-f]{64}/);
    if (!match) throw new Error(`quorvelin link printed no setup address:\n${out}`);
    return match[0];
  };
  return controller;
}
