      *> ---------------------------------------------------------------
      *> A terminal session from COBOL: connect, download the article
      *> file, read the terminal's clock, disconnect. Every call leaves
      *> its two-digit return code in KANVEL-RC, whose condition names
      *> (OK, HOST-FILE-EMPTY, ...) come from the installed copybook
      *> kanvel_codes.cpy. A download of a file that is not there shows
      *> how a program learns what failed and why.
      *>
      *>   cobc -x -fstatic-call -I /usr/local/include session.cbl -lkanvel
      *>
      *> The host file ARTIKEL.DAT is taken from the current directory.
      *> RETURN-CODE is 0 when every call answered as expected, else 1.
      *> ---------------------------------------------------------------
       IDENTIFICATION DIVISION.
       PROGRAM-ID. KVSESS.

       DATA DIVISION.
       WORKING-STORAGE SECTION.
       COPY "kanvel_codes.cpy".
       01  TERMINAL-NAME           PIC X(10) VALUE "T1".
       01  TYP                     PIC X(2)  VALUE SPACES.
      *> The host path is read up to a zero byte.
       01  DOWNLOAD-FILE.
           05  FILLER              PIC X(11) VALUE "ARTIKEL.DAT".
           05  FILLER              PIC X     VALUE X"00".
       01  MISSING-FILE.
           05  FILLER              PIC X(9)  VALUE "FEHLT.DAT".
           05  FILLER              PIC X     VALUE X"00".
       01  TERMINAL-FILE           PIC X(8)  VALUE "ARTIKEL".
       01  REPLACE-FLAG            PIC X     VALUE "1".
       01  DATUM-ZEIT.
           05  DZ-JAHR             PIC X(2).
           05  DZ-MONAT            PIC X(2).
           05  DZ-TAG              PIC X(2).
           05  DZ-STUNDE           PIC X(2).
           05  DZ-MINUTE           PIC X(2).
           05  DZ-SEKUNDE          PIC X(2).
       01  UHR-FORMAT              PIC X     VALUE SPACE.
       01  FUNKUHR-STATUS          PIC X     VALUE SPACE.
       01  FEHLER                  PIC 9     VALUE 0.

       PROCEDURE DIVISION.
       HAUPT.
           CALL "APALC00B" USING TERMINAL-NAME TYP KANVEL-RC
           DISPLAY "APALC00B  " KANVEL-RC
           IF NOT OK
               PERFORM ERKLAEREN
               MOVE 1 TO RETURN-CODE
               STOP RUN
           END-IF

           CALL "APDNLOAD" USING TERMINAL-NAME DOWNLOAD-FILE
                                 TERMINAL-FILE REPLACE-FLAG KANVEL-RC
           DISPLAY "APDNLOAD  " KANVEL-RC
           IF NOT OK
               PERFORM ERKLAEREN
               MOVE 1 TO FEHLER
           END-IF

      *>   A host file that is not there: 10, and the library says why.
           CALL "APDNLOAD" USING TERMINAL-NAME MISSING-FILE
                                 TERMINAL-FILE REPLACE-FLAG KANVEL-RC
           DISPLAY "APDNLOAD  " KANVEL-RC
           IF HOST-FILE-EMPTY
               PERFORM ERKLAEREN
               IF KANVEL-ERROR-TEXT(1:19) NOT = "host file FEHLT.DAT"
                   MOVE 1 TO FEHLER
               END-IF
           ELSE
               MOVE 1 TO FEHLER
           END-IF

           CALL "APRTVCLK" USING TERMINAL-NAME DATUM-ZEIT
                                 UHR-FORMAT FUNKUHR-STATUS KANVEL-RC
           DISPLAY "APRTVCLK  " KANVEL-RC
           IF OK
               DISPLAY "UHRZEIT   " DZ-TAG "." DZ-MONAT "." DZ-JAHR " "
                       DZ-STUNDE ":" DZ-MINUTE ":" DZ-SEKUNDE
                       "  FUNKUHR " FUNKUHR-STATUS
           ELSE
               PERFORM ERKLAEREN
               MOVE 1 TO FEHLER
           END-IF

           CALL "APDLC00B" USING TERMINAL-NAME TYP KANVEL-RC
           DISPLAY "APDLC00B  " KANVEL-RC
           IF NOT OK
               PERFORM ERKLAEREN
               MOVE 1 TO FEHLER
           END-IF

           MOVE FEHLER TO RETURN-CODE
           STOP RUN.

      *> What the last call of this program failed on, and why.
       ERKLAEREN.
           CALL "KanvelFillLastError" USING KANVEL-RC KANVEL-ERROR-TEXT
           DISPLAY "FEHLER    " KANVEL-RC " "
                   FUNCTION TRIM(KANVEL-ERROR-TEXT TRAILING).
