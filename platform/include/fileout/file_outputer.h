// The file outputter of libkorrfileout (the appliance supplies the real
// one): an HTTP reply whose body is a file's bytes.
#ifndef KORR_FILEOUT_FILE_OUTPUTER_H
#define KORR_FILEOUT_FILE_OUTPUTER_H

#include <string>

class HTTPFileOutputer {
 public:
  // Writes "Content-Type: <type>", the file's "Content-Length" and the blank
  // line to standard output, then the file's bytes. The path must name a
  // regular file (opened without waiting on anything else); false, with
  // nothing written, when it cannot be opened or is no regular file.
  bool Output(const std::string &path, const std::string &content_type);
};

#endif  // KORR_FILEOUT_FILE_OUTPUTER_H
