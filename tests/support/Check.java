// Opens a zip archive with Java's ZipFile, reads every entry and checks its CRC and size;
// prints the number of entries. Exit status 1 on the first bad entry.
import java.io.InputStream;
import java.util.Enumeration;
import java.util.zip.CRC32;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

public class Check {
    public static void main(String[] args) throws Exception {
        int entries = 0;
        byte[] buffer = new byte[1 << 16];
        try (ZipFile zip = new ZipFile(args[0])) {
            for (Enumeration<? extends ZipEntry> e = zip.entries(); e.hasMoreElements();) {
                ZipEntry entry = e.nextElement();
                CRC32 crc = new CRC32();
                long size = 0;
                try (InputStream in = zip.getInputStream(entry)) {
                    for (int n; (n = in.read(buffer)) > 0;) {
                        crc.update(buffer, 0, n);
                        size += n;
                    }
                }
                if (crc.getValue() != entry.getCrc() || size != entry.getSize()) {
                    System.err.println("bad entry: " + entry.getName());
                    System.exit(1);
                }
                ++entries;
            }
        }
        System.out.println(entries);
    }
}
