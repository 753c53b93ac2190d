// Makes the documents the office tool tests work on with the pinned npm
// writers, and reads results back with the pinned readers, printing JSON.
//   node office_node.mjs <command> <file> [argument]
// NODE_PATH points at the pinned packages' node_modules.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH, 'index.js'));
const [command, file, argument] = process.argv.slice(2);

// A 2x2 PNG (red, green / blue, white) written by hand, so no image library
// is needed to make one.
function tinyPng() {
  const zlib = require('node:zlib');
  const raw = Buffer.from([0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255]);
  const crcTable = [];
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crcTable[n] = c >>> 0;
  }
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(2, 0);
  header.writeUInt32BE(2, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

async function makeDocx() {
  const d = require('docx');
  const cell = (text) => new d.TableCell({ children: [new d.Paragraph(text)] });
  const doc = new d.Document({
    sections: [{
      children: [
        new d.Paragraph({ text: 'Intro', heading: d.HeadingLevel.HEADING_1 }),
        new d.Paragraph('First body paragraph.'),
        new d.Paragraph({ text: '', heading: d.HeadingLevel.HEADING_2 }),
        new d.Paragraph('Old words here.'),
        new d.Table({ rows: [new d.TableRow({ children: [cell('Cell A'), cell('Cell B')] })] }),
        new d.Paragraph({ children: [new d.TextRun({ text: 'More old words', bold: true })] }),
        new d.Paragraph('Closing line.'),
      ],
    }],
  });
  fs.writeFileSync(file, await d.Packer.toBuffer(doc));
}

async function makeXlsx() {
  const ExcelJS = require('exceljs');
  const wb = new ExcelJS.Workbook();
  const sheet = wb.addWorksheet('Data');
  sheet.getCell('A1').value = 'Name';
  sheet.getCell('C1').value = 'Total';
  sheet.getCell('A2').value = 'Apples';
  sheet.getCell('B2').value = 3;
  sheet.getCell('C2').value = { formula: 'B2*2', result: 6 };
  sheet.getCell('A3').value = 'TOTAL apples';
  sheet.getCell('B3').value = 2.5;
  sheet.getCell('B3').font = { bold: true, color: { argb: 'FFFF0000' } };
  sheet.getCell('B3').fill = { type: 'pattern', pattern: 'solid', fgColor: { argb: 'FF00FF00' } };
  const other = wb.addWorksheet('Sheet1');
  other.getCell('A1').value = 'keep me';
  other.getCell('B2').value = true;
  await wb.xlsx.writeFile(file);
}

async function makePdf() {
  const { PDFDocument, rgb } = require('pdf-lib');
  const fontkit = require('@pdf-lib/fontkit');
  const pdf = await PDFDocument.create();
  pdf.registerFontkit(fontkit);
  const font = await pdf.embedFont(fs.readFileSync(argument), { subset: true });
  const first = pdf.addPage([300, 200]);
  first.drawText('Grüße aus Köln', { x: 20, y: 150, size: 14, font, color: rgb(0, 0, 0) });
  const second = pdf.addPage([300, 200]);
  second.drawText('Second page', { x: 20, y: 150, size: 14, font });
  const png = await pdf.embedPng(tinyPng());
  second.drawImage(png, { x: 20, y: 20, width: 40, height: 40 });
  fs.writeFileSync(file, await pdf.save());
}

async function readDocx() {
  const mammoth = require('mammoth');
  const text = (await mammoth.extractRawText({ path: file })).value;
  const html = (await mammoth.convertToHtml({ path: file })).value;
  process.stdout.write(JSON.stringify({ text, html }));
}

async function readXlsx() {
  const ExcelJS = require('exceljs');
  const wb = new ExcelJS.Workbook();
  await wb.xlsx.readFile(file);
  const out = {};
  wb.eachSheet((sheet) => {
    const cells = {};
    sheet.eachRow({ includeEmpty: false }, (row) => {
      row.eachCell({ includeEmpty: false }, (cell) => {
        cells[cell.address] = {
          value: cell.value,
          formula: cell.formula ?? null,
          bold: cell.font?.bold ?? false,
          fill: cell.fill?.fgColor?.argb ?? null,
        };
      });
    });
    out[sheet.name] = cells;
  });
  process.stdout.write(JSON.stringify(out));
}

const commands = {
  'make-docx': makeDocx, 'make-xlsx': makeXlsx, 'make-pdf': makePdf,
  'read-docx': readDocx, 'read-xlsx': readXlsx, 'make-png': async () => fs.writeFileSync(file, tinyPng()),
};
await commands[command]();
