// Validates an OpenAPI document file with the validator pinned by
// package-lock.json: the document against the OpenAPI 3.0 schema, and every
// $ref resolved. Usage: node scripts/validate-openapi.mjs <document.json>
import SwaggerParser from "@apidevtools/swagger-parser";
import { readFileSync } from "node:fs";

const file = process.argv[2];
if (!file) {
  console.error("usage: node scripts/validate-openapi.mjs <document.json>");
  process.exit(2);
}
const document = JSON.parse(readFileSync(file, "utf8"));
if (document.openapi !== "3.0.3") {
  console.error(`${file}: openapi is ${JSON.stringify(document.openapi)}, not "3.0.3"`);
  process.exit(1);
}
try {
  // validate() resolves external references relative to the working folder;
  // the document has none, and a dangling internal one is an error.
  await SwaggerParser.validate(document);
  console.log(`${file}: valid OpenAPI ${document.openapi}`);
} catch (error) {
  console.error(`${file}: ${error.message}`);
  process.exit(1);
}
