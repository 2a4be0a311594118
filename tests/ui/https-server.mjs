// @ts-check
// A real HTTPS file server for page tests: Debian's nginx with a certificate authority and a server
// certificate made here by openssl. The host trusts the authority through CUVARA_CA_BUNDLE and treats the
// server as the model hub through CUVARA_HUB_HOST, so catalog rows and pasted links download from it.
// First requests are rate-limited (a bar has time to move and a download can be cancelled halfway); a
// resume carries a Range header and runs at full speed.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

/** @returns {Promise<number>} a TCP port that was free a moment ago */
function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const addr = s.address();
      const port = typeof addr === 'object' && addr ? addr.port : 0;
      s.close(() => resolve(port));
    });
  });
}

/** @param {string} dir */
export function makeCertificates(dir) {
  writeFileSync(join(dir, 'server.ext'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' +
    'keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n');
  // RSA, not EC: Wine's certificate check refuses an ECDSA signature whose r or s has a leading zero byte
  const key = ['-newkey', 'rsa:2048', '-nodes'];
  const run = (/** @type {string[]} */ args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  run(['req', '-x509', ...key, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Cuvara page-test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', ...key, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost']);
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext']);
}

/** @param {string} dir @param {number} port @param {string} rate */
function nginxConfig(dir, port, rate) {
  const temps = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((t) => `  ${t}_temp_path ${dir}/tmp/${t};\n`).join('');
  return (process.geteuid && process.geteuid() === 0 ? 'user root root;\n' : '') +
    `worker_processes 1;\npid ${dir}/nginx.pid;\nerror_log ${dir}/error.log;\n` +
    'events { worker_connections 64; }\n' +
    'http {\n' +
    `  access_log ${dir}/access.log;\n` + temps +
    '  default_type application/octet-stream;\n' +
    `  map $http_range $first_rate { "" ${rate}; default 0; }\n` +
    '  server {\n' +
    `    listen 127.0.0.1:${port} ssl;\n` +
    `    ssl_certificate ${dir}/server.pem;\n    ssl_certificate_key ${dir}/server.key;\n` +
    `    root ${dir}/www;\n` +
    '    location / { limit_rate $first_rate; }\n' +
    '  }\n}\n';
}

/** @param {number} port @param {string} ca */
function answers(port, ca) {
  return new Promise((resolve) => {
    const req = request({ host: '127.0.0.1', port, path: '/', method: 'HEAD', ca, timeout: 2000 }, (res) => { res.resume(); resolve(true); });
    req.on('error', () => resolve(false));
    req.on('timeout', () => { req.destroy(); resolve(false); });
    req.end();
  });
}

/**
 * Starts nginx over TLS; `files` maps a path under the site root to the bytes it serves.
 * @param {{ files: Record<string, Buffer | string>, rate?: string }} opts rate: nginx's limit for first requests
 */
export async function startHttps(opts) {
  const dir = mkdtempSync(join(tmpdir(), 'cuvara-ui-https-'));
  mkdirSync(join(dir, 'tmp'), { recursive: true });
  for (const [rel, bytes] of Object.entries(opts.files)) {
    const path = join(dir, 'www', rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, bytes);
  }
  makeCertificates(dir);
  const port = await freePort();
  writeFileSync(join(dir, 'nginx.conf'), nginxConfig(dir, port, opts.rate || '1m'));
  const nginx = existsSync('/usr/sbin/nginx') ? '/usr/sbin/nginx' : 'nginx';
  const child = spawn(nginx, ['-p', dir, '-c', join(dir, 'nginx.conf'), '-g', 'daemon off;'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const ca = readFileSync(join(dir, 'ca.pem'));
  for (let i = 0; ; i++) {
    if (child.exitCode !== null) throw new Error('nginx ended: ' + err);
    if (await answers(port, ca)) break;
    if (i > 200) throw new Error('nginx does not answer: ' + err);
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    port,
    /** The CA bundle the host should trust. */
    caPath: join(dir, 'ca.pem'),
    /** The host:port to hand the host as the model hub. */
    hubHost: `127.0.0.1:${port}`,
    /** The same by the name in the certificate, for a client whose name check ignores IP addresses (Wine's). */
    hubName: `localhost:${port}`,
    /** @param {string} rel a path under the site root */
    link: (rel) => `https://127.0.0.1:${port}/${rel.replace(/^\//, '')}`,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r(null) : child.once('exit', r)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
