// The studio's local engine. It reads one JSON request line on standard input and writes one
// JSON reply on standard output. What it cannot really compute it refuses with an error object
// {"error": {"message", "code"}}, never with a made-up result.
//
// Commands served: "check" (theme files: JSON validity, template syntax, missing pictures),
// "review" (the same checks on proposed edits, compared with the theme) and "customization"
// (the overlay script and stylesheet and the settings values of a fixed-mode project).
import { createHash } from 'node:crypto';
import { lstatSync, readdirSync, readFileSync, readSync, statSync } from 'node:fs';
import { isAbsolute, join } from 'node:path';
import { compileFunction } from 'node:vm';

import nunjucks from 'nunjucks';

const MAX_REQUEST_BYTES = 16 * 1024 * 1024;
const MAX_THEME_FILES = 10000;
const MAX_THEME_BYTES = 64 * 1024 * 1024;
const MAX_CHECKED_FILE_BYTES = 2 * 1024 * 1024;

class EngineError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const unsupported = {
  build: 'بناء ملفات CSS وJS غير متاح في هذا المحرك. / This engine cannot compile the theme\'s stylesheet and scripts.',
  knowledge: 'البحث في معرفة الثيم غير متاح في هذا المحرك. / Theme knowledge search is not available in this engine.',
  harness: 'دليل مكتبة الأقسام غير متاح في هذا المحرك. / The section-library guide is not available in this engine.',
  validate: 'قراءة تقرير التحقق غير متاحة في هذا المحرك. / This engine cannot read the platform\'s validation report.',
  themeSketch: 'رسم مسودات الثيم غير متاح في هذا المحرك. / This engine cannot render theme sketches.',
  cartFixture: 'عرض السلة التجريبية غير متاح في هذا المحرك. / This engine cannot render the cart fixture.',
};

// ---- Reading the theme ------------------------------------------------------------------

function themeRootOf(request) {
  const root = request.themeRoot;
  if (typeof root !== 'string' || !isAbsolute(root)) {
    throw new EngineError('INVALID_THEME_ROOT', 'Theme folder is missing from the request');
  }
  let info;
  try {
    info = lstatSync(root);
  } catch {
    throw new EngineError('INVALID_THEME_ROOT', 'Theme folder is not available');
  }
  if (!info.isDirectory()) throw new EngineError('INVALID_THEME_ROOT', 'Theme folder is not a folder');
  return root;
}

// Every file of the theme (hidden names and links left out), relative paths with "/".
function listTheme(root) {
  const found = [];
  let bytes = 0;
  const walk = (folder, prefix) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      if (entry.name.startsWith('.')) continue;
      const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
      const path = join(folder, entry.name);
      if (entry.isDirectory()) {
        walk(path, rel);
      } else if (entry.isFile()) {
        found.push(rel);
        if (found.length > MAX_THEME_FILES) {
          throw new EngineError('THEME_FILE_LIMIT', `The theme has more than ${MAX_THEME_FILES} files`);
        }
        bytes += lstatSync(path).size;
        if (bytes > MAX_THEME_BYTES) {
          throw new EngineError('THEME_BYTE_LIMIT', 'The theme is larger than 64 MiB');
        }
      }
    }
  };
  walk(root, '');
  return found.sort();
}

// A file's text, refused when it changes while it is read.
function readStable(path) {
  const before = statSync(path);
  const bytes = readFileSync(path);
  const after = statSync(path);
  if (before.size !== after.size || before.mtimeMs !== after.mtimeMs || bytes.length !== after.size) {
    throw new EngineError('THEME_CHANGED_DURING_READ', 'A theme file changed while it was read');
  }
  return bytes;
}

function readOptional(path) {
  try {
    return readStable(path);
  } catch (error) {
    if (error instanceof EngineError) throw error;
    return null;
  }
}

// ---- Checks of one file -----------------------------------------------------------------

function lineAt(text, position) {
  let line = 1;
  for (let i = 0; i < position && i < text.length; i += 1) if (text[i] === '\n') line += 1;
  return line;
}

function lastLine(text) {
  return lineAt(text, text.length);
}

function issue(id, file, line, message, messageEn) {
  return { severity: 'error', id, file, line, message, messageEn };
}

function kindOf(path) {
  const lower = path.toLowerCase();
  if (lower.endsWith('.json')) return 'json';
  if (lower.endsWith('.jinja')) return 'jinja';
  return null;
}

// Where and why a JSON text is not valid, or null. The platform's own parser names no position
// for many faults, so the text is scanned here.
function jsonFault(text) {
  const n = text.length;
  let i = 0;
  const fail = (what) => {
    throw { jsonFault: true, at: i, what: i >= n ? 'unexpected end of input' : what };
  };
  const space = () => {
    while (i < n && (text[i] === ' ' || text[i] === '\t' || text[i] === '\n' || text[i] === '\r')) i += 1;
  };
  const string = () => {
    i += 1;
    while (i < n) {
      const c = text[i];
      if (c === '"') {
        i += 1;
        return;
      }
      if (c === '\\') {
        const escape = text[i + 1];
        if (escape !== undefined && '"\\/bfnrt'.includes(escape)) i += 2;
        else if (escape === 'u' && /^[0-9a-fA-F]{4}$/.test(text.slice(i + 2, i + 6))) i += 6;
        else fail('invalid escape in a string');
        continue;
      }
      if (c < ' ') fail('control character in a string');
      i += 1;
    }
    fail('unterminated string');
  };
  const number = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
  const value = (depth) => {
    if (depth > 512) fail('nesting is too deep');
    space();
    const c = text[i];
    if (c === '{' || c === '[') {
      const close = c === '{' ? '}' : ']';
      i += 1;
      space();
      if (text[i] === close) {
        i += 1;
        return;
      }
      for (;;) {
        if (c === '{') {
          space();
          if (text[i] !== '"') fail('expected a quoted member name');
          string();
          space();
          if (text[i] !== ':') fail("expected ':' after the member name");
          i += 1;
        }
        value(depth + 1);
        space();
        if (text[i] === ',') {
          i += 1;
          continue;
        }
        if (text[i] === close) {
          i += 1;
          return;
        }
        fail(`expected ',' or '${close}'`);
      }
    }
    if (c === '"') return string();
    number.lastIndex = i;
    if (number.test(text)) {
      i = number.lastIndex;
      return;
    }
    for (const literal of ['true', 'false', 'null']) {
      if (text.startsWith(literal, i)) {
        i += literal.length;
        return;
      }
    }
    fail(`unexpected character ${JSON.stringify(c)}`);
  };
  try {
    value(0);
    space();
    if (i < n) fail('unexpected text after the value');
    return null;
  } catch (error) {
    if (!error || !error.jsonFault) throw error;
    return { at: error.at, what: error.what };
  }
}

// `offset` places the text inside `whole` (an inline schema of a template).
function jsonIssue(file, text, offset = 0, whole = text) {
  const fault = jsonFault(text);
  if (!fault) return null;
  const at = offset + fault.at;
  const line = lineAt(whole, at);
  const column = at - whole.lastIndexOf('\n', at - 1);
  return issue('JSON-01', file, line, `ملف JSON غير صالح؛ صحّح الصياغة في السطر ${line}.`,
    `Invalid JSON at line ${line}, column ${column}: ${fault.what}.`);
}

// Replaces a stretch of text with spaces, keeping its line breaks (so positions stay true).
function blank(text) {
  return text.replace(/[^\n]/g, ' ');
}

const BLOCK_TAGS = new Set(['if', 'for', 'call', 'with', 'block', 'macro', 'trans', 'filter', 'autoescape']);
const KNOWN_TAGS = new Set([
  'if', 'elif', 'elseif', 'else', 'for', 'set', 'block', 'extends', 'include', 'import', 'from',
  'macro', 'call', 'filter', 'raw', 'verbatim', 'switch', 'case', 'default', 'asyncEach', 'asyncAll',
  'ifAsync',
]);

// Statement tags of a template: end flag, name, arguments and position.
function statementTags(text) {
  const tags = [];
  const pattern = /\{%-?\s*(end)?([A-Za-z_]+)\b([^%]*?)-?%\}/g;
  for (let match = pattern.exec(text); match; match = pattern.exec(text)) {
    tags.push({ end: Boolean(match[1]), name: match[2], args: match[3], at: match.index });
  }
  return tags;
}

// Open and close statements must pair up; the first fault is reported.
function blockFault(text, bodyTags) {
  const stack = [];
  for (const tag of statementTags(text)) {
    if (!tag.end) {
      const assignment = tag.name === 'set' && tag.args.includes('=');
      if ((BLOCK_TAGS.has(tag.name) || bodyTags.has(tag.name) || tag.name === 'set') && !assignment) {
        stack.push({ name: tag.name, line: lineAt(text, tag.at) });
      }
      continue;
    }
    const line = lineAt(text, tag.at);
    const top = stack.pop();
    if (!top) return { line, message: `{% end${tag.name} %} has no matching {% ${tag.name} %}.` };
    if (top.name !== tag.name) {
      return {
        line,
        message: `{% end${tag.name} %} closes {% ${top.name} %} opened on line ${top.line}; close the inner block first.`,
      };
    }
  }
  const open = stack.pop();
  if (open) {
    return { line: open.line, message: `{% ${open.name} %} opened on line ${open.line} is never closed; add {% end${open.name} %}.` };
  }
  return null;
}

// Tags of the platform and of Jinja that the template parser does not know: a tag that has a
// matching end tag in the file takes a body, any other stands alone. Their arguments are not
// interpreted.
function platformExtension(name, withBody) {
  return {
    tags: [name],
    parse(parser, nodes, lexer) {
      const start = parser.nextToken();
      for (let token = parser.peekToken(); token && token.type !== lexer.TOKEN_BLOCK_END; token = parser.peekToken()) {
        parser.nextToken();
      }
      parser.advanceAfterBlockEnd(start.value);
      const children = [];
      if (withBody) {
        children.push(parser.parseUntilBlocks(`end${name}`));
        parser.advanceAfterBlockEnd();
      }
      return new nodes.CallExtension(this, 'run', new nodes.NodeList(start.lineno, start.colno), children);
    },
    run() {
      return '';
    },
  };
}

nunjucks.installJinjaCompat();

function templateFault(text) {
  const names = new Set(statementTags(text).map((tag) => (tag.end ? `end${tag.name}` : tag.name)));
  const bodyTags = new Set();
  const extensions = [];
  for (const name of names) {
    if (name.startsWith('end') || KNOWN_TAGS.has(name)) continue;
    const withBody = names.has(`end${name}`);
    if (withBody) bodyTags.add(name);
    extensions.push(platformExtension(name, withBody));
  }
  const blocks = blockFault(text, bodyTags);
  if (blocks) return blocks;
  // Jinja's "with context" on includes and imports is a rendering hint the parser lacks.
  const source = text.replace(/\s(with|without)\s+context(?=\s*-?%\})/g, (phrase) => blank(phrase));
  try {
    nunjucks.parser.parse(source, extensions, {});
    return null;
  } catch (error) {
    const message = String(error.message).split('\n').map((part) => part.trim()).filter(Boolean).pop() || 'syntax error';
    const line = Number.isInteger(error.lineno) && error.lineno > 0 ? error.lineno : lastLine(text);
    return { line, message: `${message}.`.replace(/\.\.$/, '.') };
  }
}

const REFERENCE = /design-intake\/([0-9a-f]{64})\.png/g;

// The issues of one file's text. `pictureExists` tells whether a referenced picture is there.
function fileIssues(file, bytes, pictureExists) {
  const kind = kindOf(file);
  if (!kind) return null;
  if (bytes.length > MAX_CHECKED_FILE_BYTES) {
    return [issue('SIZE-01', file, 1, 'الملف أكبر من أن يُفحص.', 'The file is too large to check (over 2 MiB).')];
  }
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return [issue('TEXT-01', file, 1, 'الملف ليس نصًا بترميز UTF-8.', 'The file is not UTF-8 text.')];
  }
  const found = [];
  if (kind === 'json') {
    const problem = jsonIssue(file, text);
    if (problem) found.push(problem);
    return found;
  }
  // Comments, raw blocks and inline schemas are not template code.
  let code = text.replace(/\{#[\s\S]*?#\}/g, blank);
  code = code.replace(/(\{%-?\s*raw\s*-?%\})([\s\S]*?)(\{%-?\s*endraw\s*-?%\})/g, (all, open, body, close) => open + blank(body) + close);
  code = code.replace(/(\{%-?\s*schema\s*-?%\})([\s\S]*?)(\{%-?\s*endschema\s*-?%\})/g, (all, open, body, close, at) => {
    if (body.trim()) {
      const problem = jsonIssue(file, body, at + open.length, text);
      if (problem) found.push(problem);
    }
    return open + blank(body) + close;
  });
  const fault = templateFault(code);
  if (fault) {
    found.push(issue('JINJA-01', file, fault.line, `صياغة القالب غير صحيحة في السطر ${fault.line}.`, fault.message));
  }
  const seen = new Set();
  for (const match of text.matchAll(REFERENCE)) {
    if (seen.has(match[1])) continue;
    seen.add(match[1]);
    if (!pictureExists(`assets/design-intake/${match[1]}.png`)) {
      const line = lineAt(text, match.index);
      found.push(issue('ASSET-01', file, line, `الصورة المشار إليها في السطر ${line} غير موجودة في الثيم.`,
        `Missing image file assets/design-intake/${match[1]}.png.`));
    }
  }
  return found;
}

function themePicture(root) {
  return (rel) => {
    try {
      return lstatSync(join(root, rel)).isFile();
    } catch {
      return false;
    }
  };
}

// ---- Commands ---------------------------------------------------------------------------

function check(request) {
  const root = themeRootOf(request);
  const issues = [];
  let checked = 0;
  for (const rel of listTheme(root)) {
    if (!kindOf(rel)) continue;
    const found = fileIssues(rel, readStable(join(root, rel)), themePicture(root));
    checked += 1;
    issues.push(...found);
  }
  return { passed: !issues.some((found) => found.severity === 'error'), issues, checkedFiles: checked };
}

function safeRelative(path) {
  return typeof path === 'string' && path.length > 0 && path.length <= 1024 && !path.startsWith('/') &&
    !path.includes('\\') && !path.includes('\0') && path.split('/').every((part) => part && part !== '.' && part !== '..');
}

function review(request) {
  const root = themeRootOf(request);
  if (!Array.isArray(request.edits)) throw new EngineError('INVALID_REQUEST', 'The review has no edits');
  const pending = new Set((Array.isArray(request.pendingAssets) ? request.pendingAssets : [])
    .map((asset) => asset && asset.path).filter((path) => typeof path === 'string'));
  const onDisk = themePicture(root);
  const pictureExists = (rel) => pending.has(rel) || onDisk(rel);
  const introduced = [];
  const resolved = [];
  const uncheckedFiles = [];
  let checked = 0;
  for (const edit of request.edits) {
    if (!edit || typeof edit.content !== 'string') continue;
    if (!safeRelative(edit.path)) {
      introduced.push(issue('PATH-01', 'unsafe-path', 1, 'مسار الملف غير آمن.', 'The edit names an unsafe path.'));
      continue;
    }
    const proposed = fileIssues(edit.path, Buffer.from(edit.content, 'utf8'), pictureExists);
    if (!proposed) {
      uncheckedFiles.push(edit.path);
      continue;
    }
    checked += 1;
    const current = readOptional(join(root, edit.path));
    const before = current ? fileIssues(edit.path, current, onDisk) : [];
    const beforeIds = new Set(before.map((found) => found.id));
    const afterIds = new Set(proposed.map((found) => found.id));
    introduced.push(...proposed.filter((found) => !beforeIds.has(found.id)));
    resolved.push(...before.filter((found) => !afterIds.has(found.id)));
  }
  return {
    passed: !introduced.some((found) => found.severity === 'error'),
    introduced,
    resolved,
    unverified: checked === 0 && introduced.length === 0,
    uncheckedFiles,
  };
}

// The structure rule of settings values: scalars may change freely, arrays keep their length,
// objects keep their keys and identities, and new keys hold scalars only.
function scalar(value) {
  return value === null || ['boolean', 'number', 'string'].includes(typeof value);
}

function sameStructure(before, after) {
  if (scalar(before)) return scalar(after);
  if (Array.isArray(before)) {
    return Array.isArray(after) && after.length === before.length && before.every((item, i) => sameStructure(item, after[i]));
  }
  if (typeof before !== 'object' || typeof after !== 'object' || after === null || Array.isArray(after)) return false;
  if (('components' in before) !== ('components' in after)) return false;
  for (const key of ['section_id', 'template', 'id', 'type', 'order']) {
    if ((key in before) !== (key in after)) return false;
    if (key in before && JSON.stringify(before[key]) !== JSON.stringify(after[key])) return false;
  }
  for (const key of Object.keys(before)) {
    if (!(key in after)) return false;
    if (!scalar(before[key]) && !sameStructure(before[key], after[key])) return false;
  }
  return Object.keys(after).every((key) => key in before || scalar(after[key]));
}

function balancedStylesheet(css) {
  let depth = 0;
  for (let i = 0; i < css.length; i += 1) {
    const c = css[i];
    if (c === '/' && css[i + 1] === '*') {
      const end = css.indexOf('*/', i + 2);
      if (end < 0) return false;
      i = end + 1;
    } else if (c === '"' || c === '\'') {
      let j = i + 1;
      while (j < css.length && css[j] !== c && css[j] !== '\n') j += css[j] === '\\' ? 2 : 1;
      if (css[j] !== c) return false;
      i = j;
    } else if (c === '{') {
      depth += 1;
    } else if (c === '}') {
      depth -= 1;
      if (depth < 0) return false;
    }
  }
  return depth === 0;
}

function customization(request) {
  const root = themeRootOf(request);
  const context = request.customization;
  if (!context || typeof context !== 'object' || !['orvela', 'campaign'].includes(context.mode)) {
    throw new EngineError('INVALID_REQUEST', 'The project has no customization context');
  }
  const textOf = (rel) => {
    const bytes = readOptional(join(root, rel));
    return bytes ? bytes.toString('utf8') : '';
  };
  const problems = [];
  const css = textOf('assets/kiv-studio-custom.css');
  const js = textOf('assets/kiv-studio-custom.js');
  if (!balancedStylesheet(css)) problems.push('assets/kiv-studio-custom.css: unbalanced braces, quotes or comments');
  try {
    // Compiled as the body of a function of `root`, never run.
    compileFunction(js, ['root']);
  } catch (error) {
    problems.push(`assets/kiv-studio-custom.js: ${error.message}`);
  }
  let settings = null;
  if (context.mode === 'campaign') {
    settings = [];
    for (const entry of Array.isArray(context.beforeSettings) ? context.beforeSettings : []) {
      if (!entry || !safeRelative(entry.path)) continue;
      let before;
      try {
        before = typeof entry.content === 'string' ? JSON.parse(entry.content) : entry.content;
      } catch {
        problems.push(`${entry.path}: the captured settings are not valid JSON`);
        continue;
      }
      let current;
      try {
        current = JSON.parse(textOf(entry.path));
      } catch {
        problems.push(`${entry.path}: not valid JSON`);
        continue;
      }
      if (!sameStructure(before, current)) problems.push(`${entry.path}: section structure or order changed`);
      settings.push({ path: entry.path, content: current });
    }
  }
  const settingsHash = settings === null ? null : createHash('sha256').update(JSON.stringify(settings)).digest('hex');
  return { allowed: problems.length === 0, problems, settingsHash, settings };
}

const commands = { check, review, customization };

function answer(request) {
  if (!request || typeof request !== 'object' || Array.isArray(request) || typeof request.command !== 'string') {
    throw new EngineError('INVALID_REQUEST', 'The request is not a command object');
  }
  const serve = commands[request.command];
  if (serve) return serve(request);
  if (unsupported[request.command]) throw new EngineError('UNSUPPORTED_COMMAND', unsupported[request.command]);
  throw new EngineError('INVALID_REQUEST', `Unknown engine command ${JSON.stringify(request.command).slice(0, 80)}`);
}

function readRequestLine() {
  const chunks = [];
  let size = 0;
  const buffer = Buffer.alloc(65536);
  for (;;) {
    let read;
    try {
      read = readSync(0, buffer);
    } catch (error) {
      if (error.code === 'EAGAIN') continue;
      if (error.code === 'EOF') break;
      throw error;
    }
    if (read === 0) break;
    size += read;
    if (size > MAX_REQUEST_BYTES) throw new EngineError('INPUT_TOO_LARGE', 'The request is larger than 16 MiB');
    chunks.push(Buffer.from(buffer.subarray(0, read)));
  }
  const text = Buffer.concat(chunks).toString('utf8');
  const end = text.indexOf('\n');
  return end < 0 ? text : text.slice(0, end);
}

function main() {
  let reply;
  let status = 0;
  try {
    let request;
    const line = readRequestLine();
    try {
      request = JSON.parse(line);
    } catch {
      throw new EngineError('INVALID_REQUEST', 'The request is not JSON');
    }
    reply = answer(request);
  } catch (error) {
    if (error instanceof EngineError) {
      reply = { error: { message: error.message, code: error.code } };
    } else {
      reply = { error: { message: `Local engine failed: ${error && error.message}`, code: 'ENGINE_FAILURE' } };
      status = 1;
    }
  }
  process.stdout.write(JSON.stringify(reply), () => process.exit(status));
}

main();
