// Validates Kubernetes manifests against the API's schemas with
// kubernetes-models (and @kubernetes-models/prometheus-operator for the
// Operator's kinds): every document of every file given must be an object of
// a known kind that its model accepts.
//
// Usage: node validate.mjs <file.yaml>...
// The modules come from package.json beside this file ("npm ci" here;
// scripts/deps.sh --test does it). Exit status 77 (skipped) without them.
import { readFileSync } from "node:fs";

let parseAllDocuments;
try {
  ({ parseAllDocuments } = await import("yaml"));
  await import("kubernetes-models/v1/ConfigMap");
  await import("@kubernetes-models/prometheus-operator/monitoring.coreos.com/v1/PodMonitor");
} catch (e) {
  console.log(`SKIP: the validation modules are not installed (npm ci in ${import.meta.dirname ?? "tests/dist/kubernetes"}): ${e.message}`);
  process.exit(77);
}

// The module of a model: the core group under "v1", the others under their
// group and version, the Operator's kinds in their own package.
function modulePath(apiVersion, kind) {
  if (apiVersion.startsWith("monitoring.coreos.com/")) {
    return `@kubernetes-models/prometheus-operator/${apiVersion}/${kind}`;
  }
  return `kubernetes-models/${apiVersion}/${kind}`;
}

let failures = 0;
let checked = 0;
for (const file of process.argv.slice(2)) {
  const docs = parseAllDocuments(readFileSync(file, "utf8"));
  for (const [i, doc] of docs.entries()) {
    const where = `${file}, document ${i + 1}`;
    if (doc.errors.length > 0) {
      console.error(`FAIL: ${where}: ${doc.errors[0].message}`);
      failures++;
      continue;
    }
    const object = doc.toJS();
    if (object === null) continue;
    const { apiVersion, kind } = object;
    let Model;
    try {
      Model = (await import(modulePath(apiVersion, kind)))[kind];
    } catch {
      console.error(`FAIL: ${where}: no schema for ${apiVersion} ${kind}`);
      failures++;
      continue;
    }
    try {
      new Model(object).validate();
      checked++;
      console.log(`ok: ${where}: ${apiVersion} ${kind} ${object.metadata?.name}`);
    } catch (e) {
      console.error(`FAIL: ${where}: ${apiVersion} ${kind}: ${e.message}`);
      failures++;
    }
  }
}
if (checked === 0 && failures === 0) {
  console.error("FAIL: no document checked");
  failures++;
}
process.exit(failures > 0 ? 1 : 0);
