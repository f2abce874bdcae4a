// Loads the schema migrations in file-name order, each in one transaction.
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const migrationsFolder = fileURLToPath(new URL('../../../../supabase/migrations', import.meta.url));

// `wanted` picks files by name, for a database that stops at an earlier migration.
export async function migrationFiles(folder = migrationsFolder, wanted = () => true) {
  const names = (await readdir(folder)).filter((name) => name.endsWith('.sql') && wanted(name)).sort();
  return names.map((name) => path.join(folder, name));
}

export async function loadMigrations(client, folder = migrationsFolder, wanted = () => true) {
  for (const file of await migrationFiles(folder, wanted)) {
    const sql = await readFile(file, 'utf8');
    try {
      await client.query(`begin;\n${sql}\ncommit;`);
    } catch (error) {
      await client.query('rollback');
      error.message = `${path.basename(file)}: ${error.message}`;
      throw error;
    }
  }
}
