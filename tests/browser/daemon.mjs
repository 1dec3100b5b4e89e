// What the browser tests run besides chromium: the real daemon in the foreground with its
// configuration, section file and logs in a temporary directory, and a tiny origin server on
// loopback for a URL that is proxied rather than answered by the interface. The same contract as
// the C++ tests' daemon: stopped by SIGTERM, it must end with status 0 and no sanitizer report.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

// Polls `check` (sync or async) until it is true or `seconds` have passed; whether it became
// true. The only way the tests wait for the daemon or a file: never a fixed sleep.
export async function eventually(check, seconds = 20) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    if (await check()) return true;
    if (Date.now() > deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function acceptsConnections(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Replaces the first top-level element `name` of the sample configuration (two-space indent, as
// etc/quorvelin.xml is written) by what `edit` makes of its text. Throws when there is none, so
// that a reshaped sample fails here rather than starting a daemon on some other configuration.
function editSection(xml, name, edit) {
  const open = `\n  <${name}>`;
  const close = `\n  </${name}>`;
  const start = xml.indexOf(open);
  const end = xml.indexOf(close, start);
  if (start < 0 || end < 0) throw new Error(`the sample configuration has no <${name}> section`);
  const stop = end + close.length;
  return xml.slice(0, start) + edit(xml.slice(start, stop)) + xml.slice(stop);
}

function setChild(text, name, value) {
  const pattern = new RegExp(`<${name}>[^<]*</${name}>`);
  if (!pattern.test(text)) throw new Error(`no <${name}> to set`);
  return text.replace(pattern, `<${name}>${value}</${name}>`);
}

// The sample configuration listening on `port`, the cache off, and one access rule for loopback
// clients with `rights` and the interface login `user`/`password`.
export function configText(sourceDir, { port, rights, user, password }) {
  let xml = fs.readFileSync(path.join(sourceDir, 'etc', 'quorvelin.xml'), 'utf8');
  xml = editSection(xml, 'network', (s) =>
    s.replace(/<listen>[\s\S]*?<\/listen>/, (listen) =>
      setChild(setChild(listen, 'port', String(port)), 'address', '127.0.0.1')));
  xml = editSection(xml, 'cache', (s) => setChild(s, 'enabled', 'false'));
  const rule = [
    ['enabled', 'true'], ['comment', 'browser test rule'], ['log', 'false'], ['groups', ''],
    ['interfaces', ''], ['addresses', '127.0.0.1'], ['authenticate', 'false'], ['user', ''],
    ['password', ''], ['access', rights], ['bypass', ''], ['interface_user', user],
    ['interface_password', password], ['add_profiles', ''],
  ].map(([k, v]) => `      <${k}>${v}</${k}>`).join('\n');
  xml = editSection(xml, 'access', () =>
    `\n  <access>\n    <allow_first>true</allow_first>\n    <ntlm>false</ntlm>\n` +
    `    <allow>\n${rule}\n    </allow>\n  </access>`);
  return xml;
}

export class Daemon {
  // Starts `binary` on a free loopback port with the configuration configText makes; ready()
  // then waits until it listens.
  static async start({ binary, sourceDir, dir, rights, user, password }) {
    const port = await freePort();
    const config = path.join(dir, 'quorvelin.xml');
    fs.writeFileSync(config, configText(sourceDir, { port, rights, user, password }));
    const section = path.join(dir, 'section.xml');
    fs.copyFileSync(path.join(sourceDir, 'etc', 'section.xml'), section);
    // -a before -l: the feed file then goes beside the access log, not into the working folder.
    const argv = ['-c', config, '-s', section, '-f', '-T', '1',
      '-a', path.join(dir, 'access.log'), '-l', path.join(dir, 'native.log'),
      '-e', path.join(dir, 'extended.log'), '-r', path.join(dir, 'performance.log')];
    const out = fs.openSync(path.join(dir, 'stdout'), 'w');
    const child = spawn(binary, argv, { cwd: dir, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    const daemon = new Daemon(child, port, dir);
    daemon.ready = await eventually(async () => daemon.exitCode === null &&
      acceptsConnections(port));
    return daemon;
  }

  constructor(child, port, dir) {
    this.child = child;
    this.port = port;
    this.dir = dir;
    this.exitCode = null;
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => {
      this.exitCode = code ?? 128;
      this.exitSignal = signal;
      resolve();
    }));
  }

  file(name) {
    return path.join(this.dir, name);
  }

  read(name) {
    try {
      return fs.readFileSync(this.file(name), 'utf8');
    } catch {
      return '';
    }
  }

  nativeLog() {
    return this.read('native.log');
  }

  // Ends the daemon in order; the problems found: an early end, a status other than 0, a
  // sanitizer report in its output. Empty when it stopped cleanly.
  async stop() {
    const problems = [];
    if (this.exitCode !== null) {
      problems.push(`the daemon ended early with status ${this.exitCode}`);
    } else {
      this.child.kill('SIGTERM');
      const ended = await eventually(() => this.exitCode !== null, 20);
      if (!ended) {
        this.child.kill('SIGKILL');
        await this.exited;
        problems.push('the daemon did not end within 20 s of SIGTERM');
      } else if (this.exitCode !== 0) {
        problems.push(`the daemon ended with status ${this.exitCode} (${this.exitSignal ?? ''})`);
      }
    }
    const output = this.read('stdout');
    if (output.includes('Sanitizer') || output.includes('runtime error:')) {
      problems.push(`sanitizer report:\n${output.slice(-8000)}`);
    }
    return problems;
  }
}

// An origin on loopback: every path answers 200 with a line naming it, so a page that shows the
// line came from the origin through the proxy, not from the proxy itself.
export async function startOrigin() {
  const server = http.createServer((request, response) => {
    const body = `origin page for ${request.url}\n`;
    response.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': body.length });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, port: server.address().port };
}
