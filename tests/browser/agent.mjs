// The development project agent on the suite's private test engine, reached by the controller
// through a relay on the workload port that can hold new connections back for a while, so that
// a scenario can watch the dashboard while the controller waits for its engine.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { stopProcess } from './controller.mjs';

const WORKLOAD_PORT = 18742;
const AGENT_PORT = 18752;

async function healthy(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(1000) });
    return res.ok;
  } catch {
    return false;
  }
}

// Engine scenarios need the namespace that scripts/test-services made: its loopback ports are
// the suite's own and its Docker engine works offline.
export function engineAvailable() {
  return Boolean(process.env.QV_NETNS && process.env.DOCKER_SOCKET);
}

// Removes the project containers, networks and volumes on the private engine: what an earlier
// run that was cut short left (its ports would clash), and what this run made.
function clearProjects() {
  const docker = (...args) => execFileSync(fs.existsSync('/usr/bin/docker') ? '/usr/bin/docker' : 'docker',
    ['-H', `unix://${process.env.DOCKER_SOCKET}`, ...args], { encoding: 'utf8' }).split('\n').filter(Boolean);
  const containers = docker('ps', '-aq', '--filter', 'label=quorvelin.project');
  if (containers.length) docker('rm', '-f', ...containers);
  const networks = docker('network', 'ls', '-q', '--filter', 'name=^qv-net-');
  if (networks.length) docker('network', 'rm', ...networks);
  const volumes = docker('volume', 'ls', '-q', '--filter', 'name=^qv-vol-');
  if (volumes.length) docker('volume', 'rm', '-f', ...volumes);
}

export async function startAgent({ binary, controller }) {
  if (!binary || !fs.existsSync(binary)) {
    throw new Error(`QV_AGENT_BINARY must name the quorvelin-agent executable (got ${JSON.stringify(binary || '')})`);
  }
  if (await healthy(AGENT_PORT)) throw new Error(`an agent from an earlier run still answers on port ${AGENT_PORT}`);
  clearProjects();
  const dir = fs.mkdtempSync(path.join(controller.root, 'agent-'));
  const logPath = path.join(dir, 'agent.log');
  const log = fs.openSync(logPath, 'a');
  const credential = fs.readFileSync(path.join(controller.dataDir, 'agent.key'), 'utf8').trim();
  const child = spawn(binary, [], {
    stdio: ['ignore', log, log],
    env: {
      PATH: process.env.PATH,
      AGENT_TOKEN: credential,
      AGENT_PORT: String(AGENT_PORT),
      AGENT_HOST: '127.0.0.1',
      QUORVELIN_EDITION: 'local',
      QUORVELIN_LOCAL_TRANSPORT: 'none',
      PUBLIC_BIND_IP: '127.0.0.1',
      WORKLOAD_NETWORK: 'qv-browser-workloads',
      AGENT_STATE_DIR: path.join(dir, 'state'),
      BACKUPS_DIR: path.join(dir, 'backups'),
      WORKLOAD_STORAGE_ROOT: path.join(dir, 'storage'),
      DOCKER_SOCKET: process.env.DOCKER_SOCKET,
    },
  });
  let exited = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });

  // Connections accepted while `holdMs` is set wait that long before they reach the agent.
  let holdMs = 0;
  const sockets = new Set();
  const relay = net.createServer((client) => {
    sockets.add(client);
    client.on('close', () => sockets.delete(client));
    client.pause();
    const forward = () => {
      if (client.destroyed) return;
      const upstream = net.connect({ host: '127.0.0.1', port: AGENT_PORT });
      sockets.add(upstream);
      upstream.on('close', () => sockets.delete(upstream));
      upstream.on('error', () => client.destroy());
      client.on('error', () => upstream.destroy());
      client.pipe(upstream);
      upstream.pipe(client);
      client.resume();
    };
    if (holdMs) setTimeout(forward, holdMs);
    else forward();
  });
  await new Promise((resolve, reject) => {
    relay.once('error', reject);
    relay.listen(WORKLOAD_PORT, '127.0.0.1', resolve);
  });

  const agent = {
    logPath,
    log: () => (fs.existsSync(logPath) ? fs.readFileSync(logPath, 'utf8') : ''),
    hold(ms) { holdMs = ms; },
    async stop() {
      relay.close();
      for (const socket of sockets) socket.destroy();
      await stopProcess(child);
      fs.closeSync(log);
      clearProjects();
    },
  };
  for (let attempt = 0; attempt < 150 && !(await healthy(AGENT_PORT)); attempt++) {
    if (exited) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  if (!(await healthy(AGENT_PORT))) {
    await agent.stop();
    throw new Error(`the development agent did not start (${JSON.stringify(exited)}):\n${agent.log()}`);
  }
  return agent;
}
